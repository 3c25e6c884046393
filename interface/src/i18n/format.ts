// Numbers, sizes, speeds and plurals in the conventions of the interface locale. Sizes use one
// unit family everywhere: kB, MB and GB as powers of 10^3 bytes (the speed limit is in MB/s too).
// A unit is joined to its number by a non-breaking space so that a line never breaks between them.

export const NBSP = '\u00a0';
export const BYTES_PER_MB = 1_000_000;

const numberFormats = new Map<string, Intl.NumberFormat>();

function numberFormat(locale: string, fractionDigits: number): Intl.NumberFormat {
  const key = `${locale}|${fractionDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits });
    numberFormats.set(key, format);
  }
  return format;
}

/** A number with exactly `fractionDigits` decimals, grouped and separated as the locale writes it. */
export function formatNumber(value: number, locale: string, fractionDigits = 0): string {
  return numberFormat(locale, fractionDigits).format(value);
}

const finiteNonNegative = (value: unknown): number | null => {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) && number >= 0 ? number : null;
};

/**
 * A byte count as people read it: "740 MB", "3,2 GB", "3,5 MB", "12 kB". One decimal below ten
 * units and for gigabytes, none otherwise; text that is not a byte count is returned as given.
 */
export function formatBytes(bytes: unknown, locale: string): string {
  const size = sizeInUnits(bytes);
  if (size === null) return typeof bytes === 'string' ? bytes : '';
  return `${formatNumber(size.value, locale, size.digits)}${NBSP}${size.unit}`;
}

/** A byte count in the unit and with the decimals `formatBytes` shows it; null for no count. */
export function sizeInUnits(bytes: unknown): { value: number; digits: number; unit: 'kB' | 'MB' | 'GB' } | null {
  const value = finiteNonNegative(bytes);
  if (value === null) return null;
  if (value >= 1e9) return { value: value / 1e9, digits: 1, unit: 'GB' };
  if (value >= 1e6) return { value: value / 1e6, digits: value < 1e7 ? 1 : 0, unit: 'MB' };
  return { value: Math.max(1, Math.round(value / 1e3)), digits: 0, unit: 'kB' };
}

/** The plural category of a size as it is shown ("1,0 MB" is singular in Portuguese). */
export function sizePlural(bytes: unknown, locale: string): Intl.LDMLPluralRule {
  const size = sizeInUnits(bytes);
  if (size === null) return 'other';
  return new Intl.PluralRules(locale, { minimumFractionDigits: size.digits, maximumFractionDigits: size.digits }).select(size.value);
}

/** Bytes as megabytes with one decimal, the form of the download figures: "12,3 MB". */
export function formatMegabytes(bytes: unknown, locale: string): string {
  const value = finiteNonNegative(bytes) ?? 0;
  return `${formatNumber(value / BYTES_PER_MB, locale, 1)}${NBSP}MB`;
}

export function formatSpeed(bytesPerSecond: number, locale: string): string {
  const value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond / BYTES_PER_MB : 0;
  return `${formatNumber(value, locale, 1)}${NBSP}MB/s`;
}

/** A share of work done, as the locale writes a whole percentage ("42 %" in es-ES); 0 to 100. */
export function formatPercent(done: number, total: number, locale: string): string {
  const share = total > 0 && Number.isFinite(done) ? Math.min(Math.max(done / total, 0), 1) : 0;
  return new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 0 }).format(Math.floor(share * 100) / 100);
}

/** The "one" or "other" form of a counted text. */
export function pluralText(count: number, locale: string, forms: { one: string; other: string }): string {
  const rule = new Intl.PluralRules(locale).select(count);
  return (rule === 'one' ? forms.one : forms.other).replace('{count}', formatNumber(count, locale));
}

/** The character the locale writes between whole and fractional part ("," in pt-BR and es-ES). */
export function decimalSeparator(locale: string): string {
  return new Intl.NumberFormat(locale).formatToParts(1.5).find((part) => part.type === 'decimal')?.value ?? '.';
}

/** A number for an input field: the locale's decimal separator, no grouping, up to two decimals. */
export function formatDecimalInput(value: number, locale: string): string {
  return new Intl.NumberFormat(locale, { useGrouping: false, maximumFractionDigits: 2 }).format(value);
}

export type SpeedLimitInput = { kind: 'none' } | { kind: 'limit'; mbps: number } | { kind: 'invalid' };

// The largest limit worth writing down: far above any connection, below what a rate limiter
// counts in bytes without loss.
const MAX_LIMIT_MBPS = 100_000;

/**
 * Reads the speed-limit field: empty is no limit; otherwise digits with at most one decimal
 * separator of the locale, above zero. Anything else (a "." in Portuguese, letters, grouping,
 * zero) is invalid, so that nothing typed is silently turned into another value.
 */
export function parseSpeedLimit(text: string, locale: string): SpeedLimitInput {
  const trimmed = text.trim();
  if (trimmed === '') return { kind: 'none' };
  const separator = decimalSeparator(locale);
  const escaped = separator.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const match = new RegExp(`^(\\d+)(?:${escaped}(\\d+))?$`).exec(trimmed);
  if (!match) return { kind: 'invalid' };
  const mbps = Number(`${match[1]}.${match[2] ?? '0'}`);
  if (!(mbps > 0) || mbps > MAX_LIMIT_MBPS) return { kind: 'invalid' };
  return { kind: 'limit', mbps };
}
