// An MCP server for discovery tests, built with the MCP SDK's own server and transports.
// Arguments: the SDK's package directory and a JSON plan:
//   transport   "stdio" (default) or "http" (Streamable HTTP on an ephemeral loopback port; prints
//               "listening <port>" once it serves)
//   pages       arrays of tools, served one page per tools/list through the cursor
//   sleep_ms    tools/list waits this long before answering
//   grandchild  start a long "sleep" child (in the same process group) first
//   pid_file    write {"pid", "grandchild"} here at start
//   env_file    write the process environment here as a JSON object at start
//   flood       hostile: answer the first line with one line of this many bytes, no SDK involved
//   endless     hostile: {per_page, schema_bytes, count_file}; every tools/list answers per_page
//               new tools (each schema padded by schema_bytes) and names a next page, for ever;
//               the number of pages served so far is written to count_file
import {spawn} from 'node:child_process';
import {writeFileSync} from 'node:fs';
import http from 'node:http';
import {randomUUID} from 'node:crypto';
import {pathToFileURL} from 'node:url';

const [sdk, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);

let grandchild = null;
if (plan.grandchild) grandchild = spawn('sleep', ['600'], {stdio: 'ignore'}).pid;
if (plan.pid_file) writeFileSync(plan.pid_file, JSON.stringify({pid: process.pid, grandchild}));
if (plan.env_file) writeFileSync(plan.env_file, JSON.stringify(process.env));

if (plan.flood) {
  process.stdin.once('data', () => process.stdout.write('x'.repeat(plan.flood) + '\n'));
} else {
  const load = (path) => import(pathToFileURL(`${sdk}/dist/esm/${path}`).href);
  const {Server} = await load('server/index.js');
  const {ListToolsRequestSchema} = await load('types.js');
  const pages = plan.pages ?? [[]];
  const server = new Server({name: 'stand-in', version: '1.0.0'}, {capabilities: {tools: {}}});
  let served = 0;
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (plan.sleep_ms) await new Promise((resolve) => setTimeout(resolve, plan.sleep_ms));
    if (plan.endless) {
      served += 1;
      writeFileSync(plan.endless.count_file, String(served));
      const padding = 'x'.repeat(plan.endless.schema_bytes ?? 0);
      const tools = [];
      for (let i = 0; i < plan.endless.per_page; i++) {
        tools.push({name: `t${served}-${i}`, inputSchema: {type: 'object', description: padding}});
      }
      return {tools, nextCursor: `p${served}`};
    }
    const index = request.params?.cursor ? Number(request.params.cursor.slice(1)) : 0;
    const result = {tools: pages[index]};
    if (index + 1 < pages.length) result.nextCursor = `p${index + 1}`;
    return result;
  });
  if ((plan.transport ?? 'stdio') === 'stdio') {
    const {StdioServerTransport} = await load('server/stdio.js');
    await server.connect(new StdioServerTransport());
  } else {
    const {StreamableHTTPServerTransport} = await load('server/streamableHttp.js');
    const transport = new StreamableHTTPServerTransport({sessionIdGenerator: () => randomUUID()});
    await server.connect(transport);
    const listener = http.createServer((request, response) => transport.handleRequest(request, response));
    listener.listen(0, '127.0.0.1', () => {
      process.stdout.write(`listening ${listener.address().port}\n`);
    });
  }
}
