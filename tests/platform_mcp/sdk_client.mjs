// Drives an MCP endpoint with the MCP SDK's own client and Streamable-HTTP transport, as an
// agent's MCP client would. Arguments: the SDK's package directory, the endpoint URL, the bearer
// token and a JSON array of steps; prints one JSON line per event:
//   {"initialized": {"server", "capabilities", "protocol_version"}}   after connecting
//   {"list": [...tools]}                       for a step {"list": true}
//   {"call": <name>, "result": {...}}          for a step {"call": <name>, "arguments": {...}}
//   {"error": {"code", "message"}}             for a step that failed
import {pathToFileURL} from 'node:url';

const [sdk, url, token, plan] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${sdk}/dist/esm/${path}`).href);
const {Client} = await load('client/index.js');
const {StreamableHTTPClientTransport} = await load('client/streamableHttp.js');

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');

const client = new Client({name: 'velmor-interop-test', version: '1.0.0'});
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
await client.connect(transport);
out({
  initialized: {
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    protocol_version: transport.protocolVersion,
  },
});
for (const step of JSON.parse(plan)) {
  try {
    if (step.list) {
      out({list: (await client.listTools()).tools});
    } else if (step.call) {
      out({call: step.call, result: await client.callTool({name: step.call, arguments: step.arguments})});
    }
  } catch (error) {
    out({error: {code: error.code ?? null, message: String(error.message)}});
  }
}
await client.close();
