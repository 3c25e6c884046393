// The local game API: POST /realms/{realm}/api/v1/auth/launcher-handoff checks the Bearer access
// token against the identity provider's keys and issues a one-time handoff code. /__control lets
// tests switch each realm's behaviour and read request counts and issued codes.
import crypto from 'node:crypto';
import { createRemoteJWKSet, jwtVerify } from 'jose';

import { checkRealmUpdate, defaultRealmState, MODES, REALMS } from './realms.mjs';
import { listen, parseOptions, readJsonBody, RequestCounter, requestPath, sendJson } from '../lib/http.mjs';

const HANDOFF_LIFETIME_SECONDS = 30;
const ISSUED_KEPT = 50;

const options = parseOptions(process.argv.slice(2), ['port', 'issuer', 'audience']);
if (!options.port || !options.issuer || !options.audience) {
  console.error('api: --port, --issuer and --audience are required');
  process.exit(2);
}
const jwks = createRemoteJWKSet(new URL(`${options.issuer}/jwks`));
const counter = new RequestCounter();
let realms = Object.fromEntries(REALMS.map((realm) => [realm, defaultRealmState()]));
let issued = [];

const unauthorized = (res, message) => sendJson(res, 401, { error: 'unauthorized', message }, {
  'www-authenticate': 'Bearer error="invalid_token"',
});

async function verifyAccessToken(req) {
  const token = (req.headers.authorization ?? '').match(/^Bearer\s+(\S+)$/i)?.[1];
  if (!token) return { error: 'Missing Bearer access token' };
  try {
    const { payload } = await jwtVerify(token, jwks, {
      issuer: options.issuer, audience: options.audience, typ: 'at+jwt',
    });
    return { claims: payload };
  } catch (error) {
    return { error: `Access token rejected: ${error.code ?? error.message}` };
  }
}

async function handoff(req, res, realm) {
  const settings = realms[realm];
  if (settings.delayMs > 0) await new Promise((resolve) => { setTimeout(resolve, settings.delayMs); });
  const mode = MODES[settings.mode];
  const reply = ([status, body]) => sendJson(res, status, body, status === 429 ? { 'retry-after': '60' } : {});
  if (mode?.stage === 'before') return reply(mode.answer(realm));
  const { claims, error } = await verifyAccessToken(req);
  if (error) return unauthorized(res, error);
  const amr = Array.isArray(claims.amr) ? claims.amr : [];
  if (settings.requireMfa && !amr.includes('otp')) return reply(MODES.mfa_required.answer(realm));
  if (mode?.stage === 'after') return reply(mode.answer(realm));
  const code = crypto.randomBytes(24).toString('base64url');
  issued = [{ realm, code, sub: claims.sub, issuedAt: new Date().toISOString() }, ...issued].slice(0, ISSUED_KEPT);
  return sendJson(res, 200, { handoffCode: code, expiresInSeconds: HANDOFF_LIFETIME_SECONDS });
}

async function control(req, res, path) {
  if (path === '/__control/state' && req.method === 'GET') {
    return sendJson(res, 200, { realms, counts: counter.snapshot(), issued });
  }
  if (path === '/__control/mode' && req.method === 'POST') {
    const body = await readJsonBody(req);
    const targets = body.realm === undefined ? REALMS : [body.realm];
    if (!targets.every((realm) => REALMS.includes(realm))) return sendJson(res, 400, { error: 'realm must be live or test' });
    const { realm: _ignored, ...update } = body;
    const problem = checkRealmUpdate(update);
    if (problem) return sendJson(res, 400, { error: problem });
    for (const realm of targets) Object.assign(realms[realm], update);
    return sendJson(res, 200, { realms });
  }
  if (path === '/__control/reset' && req.method === 'POST') {
    realms = Object.fromEntries(REALMS.map((realm) => [realm, defaultRealmState()]));
    counter.reset();
    issued = [];
    return sendJson(res, 200, { realms });
  }
  return sendJson(res, 404, { error: 'unknown control endpoint' });
}

listen(async (req, res) => {
  const path = requestPath(req);
  if (path.startsWith('/__control/')) return control(req, res, path);
  counter.record(req);
  const match = path.match(/^\/realms\/([^/]+)\/api\/v1\/auth\/launcher-handoff$/);
  if (!match || !REALMS.includes(match[1])) return sendJson(res, 404, { error: 'not_found', message: `No route for ${path}` });
  if (req.method !== 'POST') return sendJson(res, 405, { error: 'method_not_allowed', message: 'Use POST' }, { allow: 'POST' });
  return handoff(req, res, match[1]);
}, options.port, 'api');
