import { describe, expect, it } from 'vitest';
import { formatNewsDate } from '../news/records';
import { formatBytes, formatMegabytes, formatPercent, formatSpeed, NBSP, parseSpeedLimit, pluralText } from './format';

describe('sizes and speeds in MB of 10^6 bytes, in the locale', () => {
  it.each<[unknown, string, string]>([
    [3_500_000, 'pt-BR', `3,5${NBSP}MB`],
    [3_500_000, 'es-ES', `3,5${NBSP}MB`],
    [3_500_000, 'en-US', `3.5${NBSP}MB`],
    [1_000_000, 'pt-BR', `1,0${NBSP}MB`],
    [740_000_000, 'en-US', `740${NBSP}MB`],
    [3_221_225_472, 'pt-BR', `3,2${NBSP}GB`],
    [999, 'es-ES', `1${NBSP}kB`],
    ['68000000', 'en-US', `68${NBSP}MB`],
    ['not a number', 'en-US', 'not a number'],
    [-5, 'en-US', ''],
  ])('%s bytes in %s: %s', (bytes, locale, text) => {
    expect(formatBytes(bytes, locale)).toBe(text);
  });

  it('writes progress figures and speeds with one decimal and grouping', () => {
    expect(formatMegabytes(1_250_000_000, 'pt-BR')).toBe(`1.250,0${NBSP}MB`);
    expect(formatMegabytes(Number.NaN, 'en-US')).toBe(`0.0${NBSP}MB`);
    expect(formatSpeed(2_500_000, 'es-ES')).toBe(`2,5${NBSP}MB/s`);
    expect(formatSpeed(-1, 'en-US')).toBe(`0.0${NBSP}MB/s`);
  });

  it('writes a share of work as a whole percentage that never shows done before the end', () => {
    expect(formatPercent(318, 740, 'pt-BR')).toBe('42%');
    expect(formatPercent(999, 1000, 'en-US')).toBe('99%');
    expect(formatPercent(1000, 1000, 'es-ES')).toBe(`100${NBSP}%`);
    expect(formatPercent(5, 0, 'en-US')).toBe('0%');
    expect(formatPercent(9, 4, 'en-US')).toBe('100%');
  });

  it('chooses the plural form of the locale', () => {
    const forms = { one: '{count} segundo', other: '{count} segundos' };
    expect(pluralText(1, 'pt-BR', forms)).toBe('1 segundo');
    expect(pluralText(0, 'pt-BR', forms)).toBe('0 segundo');
    expect(pluralText(0, 'en-US', forms)).toBe('0 segundos');
    expect(pluralText(1200, 'es-ES', forms)).toBe('1200 segundos');
  });
});

describe('news dates', () => {
  it.each<[string, 'long' | 'short', string]>([
    ['en-US', 'long', 'June 3, 2025'],
    ['pt-BR', 'long', '03 de junho de 2025'],
    ['es-ES', 'long', '03 de junio de 2025'],
    ['en-US', 'short', 'Jun 3, 2025'],
  ])('%s %s', (locale, style, text) => {
    expect(formatNewsDate('2025-06-03T12:00:00Z', locale, style)).toBe(text);
  });
});

describe('speed-limit field', () => {
  it.each<[string, string, ReturnType<typeof parseSpeedLimit>]>([
    ['', 'pt-BR', { kind: 'none' }],
    ['   ', 'en-US', { kind: 'none' }],
    ['2,5', 'pt-BR', { kind: 'limit', mbps: 2.5 }],
    [' 2,5 ', 'es-ES', { kind: 'limit', mbps: 2.5 }],
    ['2.5', 'en-US', { kind: 'limit', mbps: 2.5 }],
    ['10', 'pt-BR', { kind: 'limit', mbps: 10 }],
    // A point in Portuguese is a thousands separator: guessing would silently change the value.
    ['2.5', 'pt-BR', { kind: 'invalid' }],
    ['2,5', 'en-US', { kind: 'invalid' }],
    ['1.000', 'pt-BR', { kind: 'invalid' }],
    ['0', 'en-US', { kind: 'invalid' }],
    ['0,0', 'pt-BR', { kind: 'invalid' }],
    ['-3', 'en-US', { kind: 'invalid' }],
    ['3 MB', 'en-US', { kind: 'invalid' }],
    ['1e3', 'en-US', { kind: 'invalid' }],
    ['Infinity', 'en-US', { kind: 'invalid' }],
    ['100001', 'en-US', { kind: 'invalid' }],
  ])('%j in %s', (text, locale, expected) => {
    expect(parseSpeedLimit(text, locale)).toEqual(expected);
  });
});
