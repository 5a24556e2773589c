#!/usr/bin/python3
"""A scripted model server speaking the Messages API with streaming (SSE), for driving the real
`claude` offline. Prints "listening <port>" first; appends every request body as one JSON line
to --log.

The scenario (--scenario, JSON) is a list of rules; a conversation follows the first rule whose
"when" text occurs in its messages (a rule without "when" matches any):
    {"when": "...",
     "answer": <envelope object or text>,        the final answer; an object is given through
                                                 the structured-output tool when the request
                                                 offers it, else its "body" as text
     "error": {"status": 400, "type": "..."},    optional: every streamed request of the
                                                 conversation fails with this API error
     "tool": {"name": "...", "input": {...}}}    optional: a tool to call first; when it is not
                                                 offered directly but a tool-search tool is, the
                                                 model searches for it first
Each step looks at the conversation so far: the tools already called in it decide what comes next.
Requests that do not stream (side queries of the CLI) get a short text.
"""

import argparse
import json
import sys

from aiohttp import web

STRUCTURED = "StructuredOutput"


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def tool_names(body):
    return [t.get("name", "") for t in body.get("tools", []) if isinstance(t, dict)]


def search_tool(names):
    for name in names:
        if "search" in name.lower() and "tool" in name.lower():
            return name
    return None


def tool_uses_so_far(body):
    """Names of the tools the model called earlier in this conversation, in order."""
    calls = []
    for message in body.get("messages", []):
        if message.get("role") != "assistant" or not isinstance(message.get("content"), list):
            continue
        for block in message["content"]:
            if isinstance(block, dict) and block.get("type") == "tool_use":
                calls.append(block.get("name"))
    return calls


def chunks(text, n=3):
    size = max(1, len(text) // n)
    return [text[i:i + size] for i in range(0, len(text), size)]


class Model:
    def __init__(self, scenario, log):
        self.scenario = scenario
        self.log = log
        self.count = 0

    def rule(self, body):
        conversation = json.dumps(body.get("messages", []))
        for rule in self.scenario:
            if "when" not in rule or rule["when"] in conversation:
                return rule
        return {}

    def decide(self, body):
        """(kind, name, input-or-text) of the next assistant block."""
        names = tool_names(body)
        called = tool_uses_so_far(body)
        scenario = self.rule(body)
        tool = scenario.get("tool")
        if tool and tool["name"] not in called:
            if tool["name"] in names:
                return ("tool_use", tool["name"], tool["input"])
            search = search_tool(names)
            if search and search not in called:
                return ("tool_use", search, {"query": "select:" + tool["name"], "max_results": 5})
            if search:
                return ("tool_use", tool["name"], tool["input"])
        answer = scenario.get("answer", "Done.")
        if STRUCTURED in names:
            if STRUCTURED in called:
                return ("text", None, "")
            if not isinstance(answer, dict):
                answer = {"kind": "text", "body": answer, "name": "", "payload": {}, "artifacts": []}
            return ("tool_use", STRUCTURED, answer)
        if isinstance(answer, dict):
            answer = answer.get("body", "")
        return ("text", None, answer)

    async def messages(self, request):
        body = await request.json()
        with open(self.log, "a") as f:
            f.write(json.dumps({"path": request.path, "body": body}) + "\n")
        model = body.get("model", "claude-test")
        if not body.get("stream"):
            return web.json_response({
                "id": "msg_side", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}})
        self.count += 1
        error = self.rule(body).get("error")
        if error:
            return web.json_response(
                {"type": "error", "error": {"type": error["type"], "message": "scripted failure"}},
                status=error["status"])
        kind, name, value = self.decide(body)
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        await response.write(sse("message_start", {"type": "message_start", "message": {
            "id": "msg_%d" % self.count, "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}}))
        if kind == "text":
            await response.write(sse("content_block_start", {
                "type": "content_block_start", "index": 0,
                "content_block": {"type": "text", "text": ""}}))
            for piece in chunks(value or "."):
                await response.write(sse("content_block_delta", {
                    "type": "content_block_delta", "index": 0,
                    "delta": {"type": "text_delta", "text": piece}}))
            stop = "end_turn"
        else:
            await response.write(sse("content_block_start", {
                "type": "content_block_start", "index": 0,
                "content_block": {"type": "tool_use", "id": "toolu_%d" % self.count,
                                  "name": name, "input": {}}}))
            for piece in chunks(json.dumps(value, separators=(",", ":")), 4):
                await response.write(sse("content_block_delta", {
                    "type": "content_block_delta", "index": 0,
                    "delta": {"type": "input_json_delta", "partial_json": piece}}))
            stop = "tool_use"
        await response.write(sse("content_block_stop", {"type": "content_block_stop", "index": 0}))
        await response.write(sse("message_delta", {
            "type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
            "usage": {"output_tokens": 5}}))
        await response.write(sse("message_stop", {"type": "message_stop"}))
        await response.write_eof()
        return response

    async def other(self, request):
        with open(self.log, "a") as f:
            f.write(json.dumps({"path": request.path, "method": request.method}) + "\n")
        if request.path.endswith("/count_tokens"):
            return web.json_response({"input_tokens": 10})
        return web.json_response({}, status=404)


async def main(args):
    with open(args.scenario) as f:
        scenario = json.load(f)
    model = Model(scenario, args.log)
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_post("/v1/messages", model.messages)
    app.router.add_route("*", "/{tail:.*}", model.other)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("listening %d" % port, flush=True)
    # Ends when standard input closes (the test is gone).
    loop = __import__("asyncio").get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    __import__("asyncio").run(main(parser.parse_args()))
