// A small MCP server built with the MCP SDK's Streamable-HTTP server transport in its own default
// form (sessions, answers as event streams), listing the tools given on the command line.
// Arguments: the SDK's package directory and a JSON array of tools ({"name", "description",
// "inputSchema"}, passed through as they are). Prints "listening <port>" once it serves on an
// ephemeral loopback port; writes "closed <session>" on standard error when a client ends its
// session.
import {randomUUID} from 'node:crypto';
import http from 'node:http';
import {pathToFileURL} from 'node:url';

const [sdk, tools] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${sdk}/dist/esm/${path}`).href);
const {Server} = await load('server/index.js');
const {StreamableHTTPServerTransport} = await load('server/streamableHttp.js');
const {ListToolsRequestSchema} = await load('types.js');

const server = new Server({name: 'stand-in', version: '1.0.0'}, {capabilities: {tools: {}}});
server.setRequestHandler(ListToolsRequestSchema, async () => ({tools: JSON.parse(tools)}));
const transport = new StreamableHTTPServerTransport({
  sessionIdGenerator: () => randomUUID(),
  onsessionclosed: (session) => process.stderr.write(`closed ${session}\n`),
});
await server.connect(transport);

const listener = http.createServer((request, response) => transport.handleRequest(request, response));
listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${listener.address().port}\n`);
});
