"""Built-in delivery routes of the fake platform server: terminal results, artifact reports and
channel uploads, answered the way the real server does when a test scripts nothing else.

State kept in platform.state:
    terminal      list of {"run_id", "body"} for every terminal POST
    upload_grants {upload_id: {"bearer", "run_id", "artifact"}}
    uploads       {upload_id: number of bytes received}

A script set under "PUT /runtime/v1/channel-artifact-uploads/{upload_id}" (the pattern itself)
answers every upload, whatever its id.
"""

import asyncio

from aiohttp import web


def install(handler, respond):
    @handler("POST", "/runtime/v1/runs/{run}/terminal")
    async def terminal(platform, request, entry):
        run_id = request.path.split("/")[4]
        platform.state.setdefault("terminal", []).append({"run_id": run_id, "body": entry["json"]})
        return web.json_response({"disposition": "accepted"})

    @handler("POST", "/runtime/v1/runs/{run}/artifacts")
    async def report(platform, request, entry):
        return web.json_response({"ok": True})

    @handler("POST", "/runtime/v1/runs/{run}/channel-artifact-upload-grants")
    async def grant(platform, request, entry):
        body = entry["json"] or {}
        upload_id = body.get("upload_id")
        if not upload_id or not body.get("upload_bearer"):
            return web.json_response({"error": "invalid_grant"}, status=400)
        grants = platform.state.setdefault("upload_grants", {})
        known = grants.get(upload_id)
        if known and known["bearer"] != body["upload_bearer"]:
            return web.json_response({"error": "grant_conflict"}, status=409)
        grants[upload_id] = {
            "bearer": body["upload_bearer"],
            "run_id": request.path.split("/")[4],
            "artifact": body.get("artifact"),
        }
        return web.json_response({"ok": True})

    @handler("PUT", "/runtime/v1/channel-artifact-uploads/{upload_id}")
    async def upload(platform, request, entry):
        # Upload ids are made by the host, so a test scripts all uploads at once under this key.
        script = platform.next_script("PUT /runtime/v1/channel-artifact-uploads/{upload_id}")
        if script is not None:
            if script.get("delay"):
                await asyncio.sleep(float(script["delay"]))
            if script.get("stall"):
                await asyncio.sleep(3600)
            return respond(script)
        upload_id = request.path.split("/")[-1]
        grant = platform.state.get("upload_grants", {}).get(upload_id)
        if grant is None:
            return web.json_response({"error": "unknown_upload"}, status=404)
        if request.headers.get("Authorization") != "Bearer " + grant["bearer"]:
            return web.json_response({"error": "unauthorized"}, status=401)
        platform.state.setdefault("uploads", {})[upload_id] = len(entry["body"].encode("utf-8", "surrogateescape"))
        return web.Response(status=204)

    @handler("POST", "/runtime/v1/runs/{run}/channel-artifacts")
    async def register(platform, request, entry):
        uploads = platform.state.get("uploads", {})
        for item in (entry["json"] or {}).get("artifacts", []):
            if item.get("upload_id") not in uploads:
                return web.json_response({"error": "upload_missing"}, status=409)
        return web.json_response({"ok": True})
