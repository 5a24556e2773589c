#!/usr/bin/python3
"""Scriptable stand-in for the platform server, for tests and the demo.

Started on an ephemeral loopback port; prints "listening <port>" on its first output line.
Every request (except the control routes under /__fake/) is appended as one JSON line to the
request log. Each route answers from its script:

    {"status": 200, "body": <json or text>, "headers": {...}, "delay": 0.5, "stall": false}

A route's script may be a list: the answers are used in order and the last one repeats.
"stall": true accepts the request and never answers. "abort": true closes the connection
without answering; "close_after": true answers, then closes the connection without announcing
it (as a server does with an idle kept connection). Each logged request has the client's
"peer_port": one per connection. Routes without a script fall back to a
built-in handler when one exists (see HANDLERS), else 404. Built-in handlers live in the
modules fake_platform_<topic>.py beside this file; each defines install(handler, respond) and
registers its routes with the `handler` decorator (method, path pattern with {placeholders}).

Control routes:
    PUT  /__fake/routes     body {"METHOD /path": script-or-list, ...}: merge into the script
    GET  /__fake/requests   the request log as a JSON array
    POST /__fake/reset      forget scripts (back to the start-up scenario) and the log
"""

import argparse
import asyncio
import importlib.util
import json
import pathlib
import sys
import time

from aiohttp import web


class Platform:
    def __init__(self, scenario, log_path):
        self.initial = scenario.get("routes", {})
        self.routes = {}
        self.cursor = {}
        self.log_path = log_path
        self.records = []
        self.state = {}
        self.reset()

    def reset(self):
        self.routes = dict(self.initial)
        self.cursor = {}
        self.records = []
        self.state = {}
        if self.log_path:
            open(self.log_path, "w").close()

    def next_script(self, key):
        script = self.routes.get(key)
        if script is None:
            return None
        if isinstance(script, list):
            if not script:
                return None
            index = self.cursor.get(key, 0)
            self.cursor[key] = index + 1
            return script[min(index, len(script) - 1)]
        return script

    def record(self, request, body):
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        entry = {
            "time": time.time(),
            "method": request.method,
            "path": request.path,
            "query": dict(request.query),
            "headers": {k.lower(): v for k, v in request.headers.items()},
            "body": body,
            "json": parsed,
            "peer_port": peer_port(request),
        }
        self.records.append(entry)
        if self.log_path:
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
        return entry


def peer_port(request):
    """The client's port of the request's connection; None for what came another way (frames)."""
    transport = getattr(request, "transport", None)
    peer = transport.get_extra_info("peername") if transport else None
    return peer[1] if peer else None


# Built-in behaviours of the real server, used when a route has no script.
# Each takes (platform, request, entry) and returns a web.Response.
HANDLERS = {}


def handler(method, path):
    def register(fn):
        HANDLERS[f"{method} {path}"] = fn
        return fn
    return register


def load_handler_modules():
    here = pathlib.Path(__file__).resolve().parent
    for path in sorted(here.glob("fake_platform_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.install(handler, respond)


def respond(script):
    status = script.get("status", 200)
    headers = dict(script.get("headers", {}))
    if "body" not in script or script["body"] is None:
        return web.Response(status=status, headers=headers)
    body = script["body"]
    if isinstance(body, str) and not script.get("json", False):
        return web.Response(status=status, text=body, headers=headers)
    return web.json_response(body, status=status, headers=headers)


def make_app(platform):
    async def control_routes(request):
        update = await request.json()
        for key, script in update.items():
            platform.routes[key] = script
            platform.cursor.pop(key, None)
        return web.json_response({"ok": True})

    async def control_requests(request):
        return web.json_response(platform.records)

    async def control_reset(request):
        platform.reset()
        return web.json_response({"ok": True})

    async def dispatch(request):
        body = (await request.read()).decode("utf-8", "replace")
        entry = platform.record(request, body)
        key = f"{request.method} {request.path}"
        script = platform.next_script(key)
        if script is None:
            fn = HANDLERS.get(key)
            if fn is None:
                for pattern, candidate in HANDLERS.items():
                    if match_pattern(pattern, key):
                        fn = candidate
                        break
            if fn is None:
                return web.json_response({"error": "not_found"}, status=404)
            return await fn(platform, request, entry)
        if script.get("delay"):
            await asyncio.sleep(float(script["delay"]))
        if script.get("stall"):
            await asyncio.sleep(3600)
        if script.get("abort"):
            request.transport.close()
            await asyncio.sleep(3600)
        if script.get("close_after"):
            response = respond(script)
            await response.prepare(request)
            await response.write_eof()
            request.transport.close()
            return response
        return respond(script)

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_put("/__fake/routes", control_routes)
    app.router.add_get("/__fake/requests", control_requests)
    app.router.add_post("/__fake/reset", control_reset)
    app.router.add_route("*", "/{tail:.*}", dispatch)
    return app


def match_pattern(pattern, key):
    """'POST /runtime/v1/runs/{id}/terminal' matches one path segment per {placeholder}."""
    p_method, p_path = pattern.split(" ", 1)
    k_method, k_path = key.split(" ", 1)
    if p_method != k_method:
        return False
    p_parts = p_path.split("/")
    k_parts = k_path.split("/")
    if len(p_parts) != len(k_parts):
        return False
    return all(p == k or (p.startswith("{") and p.endswith("}")) for p, k in zip(p_parts, k_parts))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--scenario", default="")
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    load_handler_modules()
    platform = Platform(scenario, args.log)
    runner = web.AppRunner(make_app(platform), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    # Live until killed or until our parent closes standard input.
    loop = asyncio.get_running_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    await stdin_closed
    await runner.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
