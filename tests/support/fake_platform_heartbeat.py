"""Heartbeat, models report and the live-frame WebSocket of the fake platform server.

The WebSocket route records each text message it receives as a request-log entry with the
method "WS" and the path "/runtime/v1/stream" (body: the message text, json: the parsed frame,
headers and query: those of the opening handshake). A script under the key
"WS /runtime/v1/stream" tunes it: {"read_delay": seconds} pauses after each message read (a slow
reader). "POST /__fake/stream/drop" aborts every open stream connection (the server going away);
"GET /__fake/stream/open" answers {"open": <number of open stream connections>}.
A script for "GET /runtime/v1/stream" (a status, or "stall") replaces the WebSocket answer.
"""

import asyncio

from aiohttp import WSMsgType, web


class _FrameEntry:
    """What Platform.record reads from a request, for one received message."""

    def __init__(self, request):
        self.method = "WS"
        self.path = request.path
        self.query = request.query
        self.headers = request.headers


def install(handler, respond):
    @handler("POST", "/runtime/v1/heartbeat")
    async def heartbeat(platform, request, entry):
        return web.Response(status=204)

    @handler("POST", "/runtime/v1/models/{request_id}/report")
    async def models_report(platform, request, entry):
        return web.Response(status=204)

    @handler("GET", "/runtime/v1/stream")
    async def stream(platform, request, entry):
        transport = request.transport
        ws = web.WebSocketResponse(autoping=False)
        await ws.prepare(request)
        sockets = platform.state.setdefault("live_sockets", [])
        sockets.append(transport)
        frame_source = _FrameEntry(request)
        try:
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    platform.record(frame_source, message.data)
                    options = platform.routes.get("WS /runtime/v1/stream") or {}
                    delay = float(options.get("read_delay", 0))
                    if delay:
                        await asyncio.sleep(delay)
                elif message.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        finally:
            if transport in sockets:
                sockets.remove(transport)
        return ws

    @handler("POST", "/__fake/stream/drop")
    async def drop_streams(platform, request, entry):
        sockets = platform.state.get("live_sockets", [])
        dropped = len(sockets)
        for transport in list(sockets):
            if transport is not None:
                transport.abort()
        sockets.clear()
        return web.json_response({"dropped": dropped})

    @handler("GET", "/__fake/stream/open")
    async def open_streams(platform, request, entry):
        return web.json_response({"open": len(platform.state.get("live_sockets", []))})
