// The local service stack on its fixed ports (the addresses talvex-launcher-e2e's interface was
// built with, plain HTTP), started and stopped with dev/stack.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const FIXED = {
  cdn: 'http://127.0.0.1:47800',
  idp: 'http://127.0.0.1:47801',
  api: 'http://127.0.0.1:47802',
  cms: 'http://127.0.0.1:47803',
};

export class Stack {
  /**
   * A fixed port can be held for up to a minute by a closed connection of an earlier test that
   * happened to get it as its local port (TIME_WAIT), so "address already in use" is retried.
   */
  static async up({ repo, build, dir, portWaitMs = 70000 }) {
    const end = Date.now() + portWaitMs;
    let result;
    for (;;) {
      result = spawnSync(join(repo, 'dev', 'stack'), ['up', '--fixed-ports', '--plain', '--dir', dir, '--build-dir', build, '--owner-pid', String(process.pid)], {
        encoding: 'utf8',
      });
      const busy = /address already in use/i.test(`${result.stdout}${result.stderr}`);
      if (result.status === 0 || !busy || Date.now() > end) break;
      await new Promise((r) => setTimeout(r, 2000));
    }
    if (result.status !== 0) throw new Error(`dev/stack up --fixed-ports failed (exit ${result.status}):\n${result.stdout}\n${result.stderr}`);
    const stack = new Stack(repo, dir, JSON.parse(readFileSync(join(dir, 'stack.json'), 'utf8')));
    for (const [service, url] of Object.entries(FIXED)) {
      if (stack.info[service] !== url) throw new Error(`the stack's ${service} is ${stack.info[service]}, not ${url}`);
    }
    return stack;
  }

  constructor(repo, dir, info) {
    Object.assign(this, { repo, dir, info });
  }

  async control(service, path = '/state') {
    const response = await fetch(`${this.info.control[service]}${path}`);
    if (!response.ok) throw new Error(`${service} control ${path}: HTTP ${response.status}`);
    return response.json();
  }

  /** Lines of the CDN's access log that contain every fragment. */
  cdnRequests(...fragments) {
    const log = join(this.info.logs, 'cdn-access.log');
    if (!existsSync(log)) return [];
    return readFileSync(log, 'utf8').split('\n').filter((line) => fragments.every((f) => line.includes(f)));
  }

  /** The identity provider's login and consent pages, completed for `account`. */
  completeLogin(authorizationUrl, account) {
    // Node keeps a certificate store of its own: it is given the stack's authority directly.
    const env = this.info.caFile ? { ...process.env, NODE_EXTRA_CA_CERTS: this.info.caFile } : process.env;
    const result = spawnSync(process.execPath, [this.info.loginDriver, authorizationUrl, account], { encoding: 'utf8', timeout: 30000, env });
    let outcome;
    try {
      outcome = JSON.parse(result.stdout);
    } catch {
      throw new Error(`login driver printed no JSON (exit ${result.status}): ${result.stdout}${result.stderr}`);
    }
    if (!outcome.ok) throw new Error(`login as ${account} failed: ${outcome.error}`);
    return outcome;
  }

  down() {
    spawnSync(join(this.repo, 'dev', 'stack'), ['down', '--dir', this.dir], { stdio: 'ignore' });
  }
}
