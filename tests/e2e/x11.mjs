// An X server of our own (Xvfb + openbox) and what the smoke journey does with it: finding a
// process's window, real pointer clicks, watching the title, and screenshots of the window.
import { spawn, spawnSync } from 'node:child_process';
import { openSync, closeSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../../interface/e2e/journeys.mjs';

export { until };

/** A stopped child: SIGTERM, then SIGKILL when it lingers. */
export async function stopChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await done;
  clearTimeout(timer);
}

export class Display {
  /** Xvfb on a free display number (-displayfd), with openbox managing the windows. */
  static async start(folder) {
    const display = new Display();
    const numberFile = join(folder, 'display-number');
    const fd = openSync(numberFile, 'w');
    display.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', fd],
    });
    closeSync(fd);
    const number = await until('Xvfb to report its display', () => readFileSync(numberFile, 'utf8').trim(), 15000, 50);
    display.name = `:${number}`;
    display.wm = spawn('openbox', ['--sm-disable'], { env: display.env(), stdio: 'ignore' });
    await until('openbox', () => display.x(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'), 15000, 50);
    return display;
  }

  env(extra = {}) {
    return { ...process.env, DISPLAY: this.name, ...extra };
  }

  x(argv, { check = false } = {}) {
    const result = spawnSync(argv[0], argv.slice(1), { env: this.env(), encoding: 'utf8' });
    if (check && result.status !== 0) throw new Error(`${argv.join(' ')} failed: ${result.stderr}`);
    return result.stdout ?? '';
  }

  /** The process's application window (its client leader window has no window type). */
  windowOf(pid) {
    const ids = this.x(['xdotool', 'search', '--pid', String(pid)]).split(/\s+/).filter(Boolean);
    return ids.find((id) => this.x(['xprop', '-id', id, '_NET_WM_WINDOW_TYPE']).includes(' = ')) ?? null;
  }

  /** xwininfo's fields: x, y, width, height, mapState. */
  geometry(window) {
    const out = this.x(['xwininfo', '-id', window], { check: true });
    const field = (name) => out.match(new RegExp(`${name}:\\s+(\\S+)`))?.[1];
    return {
      x: Number(field('Absolute upper-left X')),
      y: Number(field('Absolute upper-left Y')),
      width: Number(field('Width')),
      height: Number(field('Height')),
      mapState: field('Map State'),
    };
  }

  title(window) {
    return this.x(['xdotool', 'getwindowname', window]).trim();
  }

  /** A left click at window coordinates, then the pointer is parked where it hovers nothing. */
  click(window, x, y) {
    this.x(['xdotool', 'mousemove', '--window', window, String(x), String(y), 'click', '1'], { check: true });
    this.x(['xdotool', 'mousemove', '--window', window, '520', '24'], { check: true });
  }

  /** Every title the window takes from now on, in order (xprop -spy sees each change). */
  watchTitle(window) {
    const titles = [];
    const spy = spawn('xprop', ['-id', window, '-spy', '_NET_WM_NAME'], { env: this.env(), stdio: ['ignore', 'pipe', 'ignore'] });
    let buffer = '';
    spy.stdout.setEncoding('utf8');
    spy.stdout.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const match = buffer.slice(0, nl).match(/= "(.*)"$/);
        buffer = buffer.slice(nl + 1);
        if (match && titles.at(-1) !== match[1]) titles.push(match[1]);
      }
    });
    return { titles, stop: () => stopChild(spy, 1000) };
  }

  /** The window's content as an Image. */
  screenshot(window) {
    const g = this.geometry(window);
    const result = spawnSync('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, '-depth', '8', 'ppm:-'], {
      env: this.env(),
      maxBuffer: 64 * 1024 * 1024,
    });
    if (result.status !== 0) throw new Error(`import failed: ${result.stderr}`);
    return Image.fromPpm(result.stdout);
  }

  async stop() {
    await stopChild(this.wm);
    await stopChild(this.xvfb);
  }
}

/** RGB pixels with the few measures the journey needs. */
export class Image {
  constructor(width, height, pixels) {
    Object.assign(this, { width, height, pixels });
  }

  static fromPpm(data) {
    const header = data.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
    if (!header) throw new Error('not a binary PPM image');
    return new Image(Number(header[1]), Number(header[2]), data.subarray(header[0].length));
  }

  pixel(x, y) {
    const i = (y * this.width + x) * 3;
    return [this.pixels[i], this.pixels[i + 1], this.pixels[i + 2]];
  }

  /** Fraction of the pixels in the box {x, y, w, h} for which `test([r, g, b])` holds. */
  share(box, test) {
    let hits = 0;
    let total = 0;
    for (let y = box.y; y < box.y + box.h; y += 2) {
      for (let x = box.x; x < box.x + box.w; x += 2) {
        total += 1;
        if (test(this.pixel(x, y))) hits += 1;
      }
    }
    return hits / total;
  }

  /** Number of distinct colours (coarsened to 4 bits a channel): a blank window has one or two. */
  colourCount() {
    const seen = new Set();
    for (let i = 0; i < this.pixels.length; i += 3 * 7) {
      seen.add(((this.pixels[i] >> 4) << 8) | ((this.pixels[i + 1] >> 4) << 4) | (this.pixels[i + 2] >> 4));
    }
    return seen.size;
  }

  /** Mean absolute channel difference from `other` inside the box (0 = identical, 255 = inverse). */
  difference(other, box) {
    let sum = 0;
    let count = 0;
    for (let y = box.y; y < box.y + box.h; y++) {
      for (let x = box.x; x < box.x + box.w; x++) {
        const a = this.pixel(x, y);
        const b = other.pixel(x, y);
        sum += Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);
        count += 3;
      }
    }
    return sum / count;
  }

  savePng(file) {
    const header = Buffer.from(`P6\n${this.width} ${this.height}\n255\n`, 'latin1');
    const result = spawnSync('convert', ['ppm:-', `png:${file}`], { input: Buffer.concat([header, this.pixels]) });
    if (result.status !== 0) throw new Error(`convert failed: ${result.stderr}`);
  }
}
