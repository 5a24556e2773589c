"""Built-in pairing routes of the fake platform server.

POST /api/v1/runtime-host-pairings   needs a bearer (the user session); answers a fresh one-time
                                     code, with an extra key a client must ignore.
POST /runtime/v1/pairing/redeem      body {"code", "host_id", "name"}; a known, unused code gives
                                     {"host_id": <as sent>, "bearer": "host-bearer-<n>"} plus an
                                     extra key; a used or unknown code gives 404.
POST /__fake/pairing                 test set-up: {"delay": seconds} delays each pairing-code
                                     answer (so concurrent clients overlap).
"""

import asyncio
import uuid


def install(handler, respond):
    def state(platform):
        return platform.state.setdefault(
            "pairing", {"codes": {}, "issued": 0, "redeemed": 0, "delay": 0})

    @handler("POST", "/__fake/pairing")
    async def configure(platform, request, entry):
        config = entry["json"] or {}
        state(platform)["delay"] = float(config.get("delay", 0))
        return respond({"status": 200, "body": {"ok": True}})

    @handler("POST", "/api/v1/runtime-host-pairings")
    async def pairing_code(platform, request, entry):
        pairing = state(platform)
        authorization = request.headers.get("Authorization", "")
        if not authorization.startswith("Bearer ") or len(authorization) == len("Bearer "):
            return respond({"status": 401, "body": {"error": "unauthorized"}})
        if pairing["delay"]:
            await asyncio.sleep(pairing["delay"])
        pairing["issued"] += 1
        code = f"pairing-code-{pairing['issued']}"
        pairing["codes"][code] = {"session": authorization[len("Bearer "):], "used": False}
        return respond({"status": 201, "body": {"code": code, "expires_in_seconds": 300}})

    @handler("POST", "/runtime/v1/pairing/redeem")
    async def redeem(platform, request, entry):
        pairing = state(platform)
        body = entry["json"]
        if not isinstance(body, dict) or not all(
                isinstance(body.get(key), str) for key in ("code", "host_id", "name")):
            return respond({"status": 400, "body": {"error": "invalid_body"}})
        try:
            host_id = str(uuid.UUID(body["host_id"]))
        except ValueError:
            return respond({"status": 400, "body": {"error": "invalid_host_id"}})
        issued = pairing["codes"].get(body["code"])
        if issued is None or issued["used"]:
            return respond({"status": 404, "body": {"error": "invalid_code"}})
        issued["used"] = True
        pairing["redeemed"] += 1
        return respond({"status": 200, "body": {
            "host_id": host_id,
            "bearer": f"host-bearer-{pairing['redeemed']}",
            "display_name": body["name"],
        }})
