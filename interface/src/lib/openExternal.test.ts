import { afterEach, describe, expect, it } from 'vitest';
import { setLogSink } from './diagnostics';
import { openExternal } from './openExternal';

afterEach(() => setLogSink(null));

describe('openExternal', () => {
  it('uses the shell, and a browser window only when the shell fails', async () => {
    const lines: string[] = [];
    setLogSink((_level, line) => lines.push(line));
    const windows: string[] = [];
    const opened: string[] = [];
    await openExternal({ openExternalUrl: async (url) => (opened.push(url), null) }, 'https://a.test', (url) => windows.push(url));
    await openExternal({ openExternalUrl: () => Promise.reject(new Error('no opener')) }, 'https://b.test', (url) => windows.push(url));
    expect(opened).toEqual(['https://a.test']);
    expect(windows).toEqual(['https://b.test']);
    expect(lines).toEqual(['[Talvex Launcher][WARN][webview] open_external_link_failed']);
  });
});
