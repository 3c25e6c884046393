#!/usr/bin/env node
// Login driver for tests: completes the identity provider's login and consent pages over plain
// HTTP for AUTHORIZATION_URL as ACCOUNT, then follows the final redirect to the launcher's
// loopback receiver and prints one JSON object with what happened:
//   {"ok":true,"redirect":URL,"params":{code,state,iss,...},"status":N,"body":TEXT}
// Exit 0 when the redirect was delivered (whatever the receiver answered), 1 when the sign-in
// failed (the object then has "ok":false and "error"), 2 on bad usage.
//
// Usage: login.mjs AUTHORIZATION_URL ACCOUNT [--password TEXT] [--no-follow]
//   --no-follow  print the final redirect without contacting the loopback receiver
import { CookieJar } from './cookie-jar.mjs';

const MAX_STEPS = 12;

function usage() {
  console.error('usage: login.mjs AUTHORIZATION_URL ACCOUNT [--password TEXT] [--no-follow]');
  process.exit(2);
}

function parseArgs(argv) {
  const positional = [];
  const options = { password: 'demo-password', follow: true };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--no-follow') options.follow = false;
    else if (argv[i] === '--password' && i + 1 < argv.length) options.password = argv[++i];
    else if (argv[i].startsWith('--')) usage();
    else positional.push(argv[i]);
  }
  if (positional.length !== 2) usage();
  return { authorizationUrl: positional[0], account: positional[1], ...options };
}

class Browser {
  constructor(origin) {
    this.origin = origin;
    this.jar = new CookieJar();
  }

  async request(url, init = {}) {
    const target = new URL(url, this.origin);
    const headers = { ...(init.headers ?? {}) };
    const cookie = this.jar.headerFor(target.pathname);
    if (cookie) headers.cookie = cookie;
    const res = await fetch(target, { ...init, headers, redirect: 'manual' });
    this.jar.store(res.headers.getSetCookie(), target.pathname);
    const body = await res.text();
    const location = res.headers.get('location');
    return { url: target, status: res.status, body, location: location ? new URL(location, target) : null };
  }

  postForm(url, fields) {
    return this.request(url, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  }
}

function fail(error, extra = {}) {
  console.log(JSON.stringify({ ok: false, error, ...extra }));
  process.exit(1);
}

// Walks the provider's redirects, filling the login and consent pages, until a redirect leaves
// the provider's origin (the loopback receiver) or something unexpected comes back.
async function signIn(browser, args) {
  let response = await browser.request(args.authorizationUrl);
  for (let step = 0; step < MAX_STEPS; step += 1) {
    if (response.location) {
      if (response.location.origin !== browser.origin) return response.location;
      response = await browser.request(response.location);
      continue;
    }
    if (response.status !== 200) {
      fail(`provider answered ${response.status} at ${response.url.pathname}`, { status: response.status, body: response.body });
    }
    const prompt = response.body.match(/name="prompt" value="(login|consent)"/)?.[1];
    if (prompt === 'login') {
      response = await browser.postForm(response.url, { prompt: 'login', login: args.account, password: args.password });
      if (response.status === 401) fail(`login refused for '${args.account}'`, { status: 401 });
    } else if (prompt === 'consent') {
      response = await browser.postForm(response.url, { prompt: 'consent' });
    } else {
      fail(`unexpected page at ${response.url.pathname}`, { status: response.status, body: response.body });
    }
  }
  return fail('too many redirects');
}

const args = parseArgs(process.argv.slice(2));
let origin;
try {
  origin = new URL(args.authorizationUrl).origin;
} catch {
  usage();
}
try {
  const browser = new Browser(origin);
  const redirect = await signIn(browser, args);
  const result = { ok: true, redirect: redirect.href, params: Object.fromEntries(redirect.searchParams) };
  if (args.follow) {
    const answer = await fetch(redirect, { redirect: 'manual' });
    result.status = answer.status;
    result.body = await answer.text();
  }
  console.log(JSON.stringify(result));
} catch (error) {
  fail(`${error.message}${error.cause ? `: ${error.cause.message ?? error.cause}` : ''}`);
}
