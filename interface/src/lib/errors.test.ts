import { describe, expect, it } from 'vitest';
import { errorText, splitErrorCode } from './errors';

describe('splitErrorCode', () => {
  it.each([
    ['checksum_mismatch: Checksum mismatch for a.zip: expected x, got y', 'checksum_mismatch', 'Checksum mismatch for a.zip: expected x, got y'],
    [' client_already_running : Client is already running', 'client_already_running', 'Client is already running'],
    ['network_error:', 'network_error', ''],
    ['session_expired: Your session has expired', 'session_expired', 'Your session has expired'],
    ['realm_closed: Realm live is closed for maintenance', 'realm_closed', 'Realm live is closed for maintenance'],
    ['Failed to inspect installed game version: disk', null, 'Failed to inspect installed game version: disk'],
    ['plain failure', null, 'plain failure'],
  ])('%s', (text, code, detail) => {
    expect(splitErrorCode(text)).toEqual({ code, detail });
  });

  it('reads the HTTP status of an API error', () => {
    expect(splitErrorCode('api_error (502): Bad gateway')).toEqual({ code: 'api_error', detail: 'Bad gateway', status: 502 });
    expect(splitErrorCode('api_error (50x): Bad gateway')).toEqual({ code: null, detail: 'api_error (50x): Bad gateway' });
  });

  it('turns non-text failures into text first', () => {
    expect(splitErrorCode(new Error('io_error: denied'))).toEqual({ code: 'io_error', detail: 'denied' });
    expect(errorText({ reason: 1 })).toBe('{"reason":1}');
    expect(errorText(undefined)).toBe('undefined');
  });
});
