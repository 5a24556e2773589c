"""Runs handed out by the fake platform server, and the per-Run routes a running Run uses.

    POST /__fake/claims          body: a list of answers appended to the claim queue; each is a
                                 route script ({"status", "body", "delay", ...}) or
                                 {"run": <ClaimedRun>} for a 200 answer with that Run
    POST /runtime/v1/runs/claim  the next queued answer; 204 when the queue is empty
    POST /__fake/cancel/{run}    from now on the Run's cancellation is requested
    GET  /runtime/v1/runs/{run}/cancellation    {"requested": <bool>}
    GET  /runtime/v1/runs/{run}/credits-access  {"baseUrl": <this server>/provider, "apiKey": "k-<run>"}
    POST /runtime/v1/runs/{run}/trace           200 (the batch is in the request log)
"""

import asyncio

from aiohttp import web


def install(handler, respond):
    @handler("POST", "/__fake/claims")
    async def queue_claims(platform, request, entry):
        platform.state.setdefault("claims", []).extend(entry["json"])
        return web.json_response({"ok": True})

    @handler("POST", "/runtime/v1/runs/claim")
    async def claim(platform, request, entry):
        queue = platform.state.setdefault("claims", [])
        if not queue:
            return web.Response(status=204)
        answer = queue.pop(0)
        if "run" in answer:
            return web.json_response(answer["run"])
        if answer.get("delay"):
            await asyncio.sleep(float(answer["delay"]))
        if answer.get("stall"):
            await asyncio.sleep(3600)
        return respond(answer)

    @handler("POST", "/__fake/cancel/{run}")
    async def cancel(platform, request, entry):
        run = request.path.rsplit("/", 1)[-1]
        platform.state.setdefault("cancelled", set()).add(run)
        return web.json_response({"ok": True})

    @handler("GET", "/runtime/v1/runs/{run}/cancellation")
    async def cancellation(platform, request, entry):
        run = request.path.split("/")[4]
        return web.json_response({"requested": run in platform.state.get("cancelled", set())})

    @handler("GET", "/runtime/v1/runs/{run}/credits-access")
    async def credits_access(platform, request, entry):
        run = request.path.split("/")[4]
        base = f"http://{request.host}/provider"
        return web.json_response({"baseUrl": base, "apiKey": f"k-{run}"})

    @handler("POST", "/runtime/v1/runs/{run}/trace")
    async def trace(platform, request, entry):
        return web.json_response({"ok": True})
