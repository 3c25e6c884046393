// Small helpers on values from outside and on texts, kept in one place.

/** A plain JSON object (not null, not an array). */
export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A number as two digits at least: 7 → "07". */
export const pad2 = (n: number): string => String(n).padStart(2, '0');

/** An address without surrounding white space and trailing "/". */
export const stripTrailingSlashes = (text: string): string => text.trim().replace(/\/+$/, '');
