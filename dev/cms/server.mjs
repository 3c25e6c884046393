// The local content service: GET /api/devlogs and GET /api/news answer list queries over the
// built-in documents. /__control switches a slow mode (answers after a delay) and an error mode
// (a failing status) for tests, and reports request counts.
import { DEVLOGS } from './devlogs.mjs';
import { NEWS } from './news.mjs';
import { runQuery } from './query.mjs';
import { listen, parseOptions, readJsonBody, RequestCounter, requestPath, sendJson } from '../lib/http.mjs';

const COLLECTIONS = { '/api/devlogs': DEVLOGS, '/api/news': NEWS };
const MODES = ['ok', 'slow', 'error', 'malformed'];
const defaultState = () => ({ mode: 'ok', delayMs: 5000, status: 500 });

const options = parseOptions(process.argv.slice(2), ['port']);
if (!options.port) {
  console.error('cms: --port is required');
  process.exit(2);
}
const counter = new RequestCounter();
let state = defaultState();

function checkUpdate(update) {
  if (update.mode !== undefined && !MODES.includes(update.mode)) return `mode must be one of ${MODES.join(', ')}`;
  if (update.delayMs !== undefined && (!Number.isInteger(update.delayMs) || update.delayMs < 0)) return 'delayMs must be a non-negative integer';
  if (update.status !== undefined && (!Number.isInteger(update.status) || update.status < 400 || update.status > 599)) return 'status must be 400 to 599';
  return null;
}

async function control(req, res, path) {
  if (path === '/__control/state' && req.method === 'GET') return sendJson(res, 200, { ...state, counts: counter.snapshot() });
  if (path === '/__control/mode' && req.method === 'POST') {
    const update = await readJsonBody(req);
    const problem = checkUpdate(update);
    if (problem) return sendJson(res, 400, { error: problem });
    Object.assign(state, update);
    return sendJson(res, 200, state);
  }
  if (path === '/__control/reset' && req.method === 'POST') {
    state = defaultState();
    counter.reset();
    return sendJson(res, 200, state);
  }
  return sendJson(res, 404, { error: 'unknown control endpoint' });
}

listen(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = requestPath(req);
  if (path.startsWith('/__control/')) return control(req, res, path);
  counter.record(req);
  const collection = COLLECTIONS[path];
  if (!collection) return sendJson(res, 404, { errors: [{ message: 'The requested resource was not found.' }] });
  if (req.method !== 'GET') return sendJson(res, 405, { errors: [{ message: 'Method not allowed' }] });
  if (state.mode === 'slow') await new Promise((resolve) => { setTimeout(resolve, state.delayMs); });
  if (state.mode === 'error') return sendJson(res, state.status, { errors: [{ message: 'Something went wrong.' }] });
  if (state.mode === 'malformed') {
    res.writeHead(200, { 'content-type': 'text/html' });
    return res.end('<html><body>maintenance</body></html>');
  }
  return sendJson(res, 200, runQuery(collection, url.searchParams));
}, options.port, 'cms');
