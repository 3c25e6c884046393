// Plain text from the content service's Markdown, for cards that show a line or two.

const ESCAPABLE = /\\([\\`*_{}[\]()#+\-.!|>~<])/g;
const PLACEHOLDER = /\uE000(\d+)\uE001/g;

const FENCE = /^\s*(```|~~~)/;
const TABLE_SEPARATOR = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;
const HORIZONTAL_RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const LINE_MARKERS = /^\s*(?:(?:>\s?)+)?\s*(?:#{1,6}\s+)?(?:(?:[-*+]|\d+[.)])\s+)?(?:\[[ xX]\]\s+)?/;

/** The most of one field that is formatted; the rest is dropped before any rule runs. */
export const MAX_FIELD_CHARS = 4096;

// Emphasis only counts around words: the marker touches a non-space character on its inner side.
// The starred forms cannot hold a star inside, so each attempt ends at the next star.
const STAR_EMPHASIS: [RegExp, string][] = [
  [/\*\*\*(\S(?:[^*]*?\S)?)\*\*\*/g, '$1'],
  [/\*\*(\S(?:[^*]*?\S)?)\*\*/g, '$1'],
  [/(^|[^\w*])\*(\S(?:[^*]*?\S)?)\*(?![\w*])/g, '$1$2'],
];

interface Marker {
  mark: string;
  aroundWords: boolean; // opens after a non-word character (or the start), closes before one (or the end)
}

// Underscores and tildes may hold anything inside; a regular expression would try every later
// closer for every opener. Here each opener takes the nearest closer after it, found in a table
// built once from the right: linear in the text.
const OTHER_EMPHASIS: Marker[] = [
  { mark: '___', aroundWords: true },
  { mark: '__', aroundWords: true },
  { mark: '_', aroundWords: true },
  { mark: '~~', aroundWords: false },
];

const WORD = /\w/;
const SPACE = /\s/;

function stripMarker(text: string, { mark, aroundWords }: Marker): string {
  const n = text.length;
  const len = mark.length;
  // nearestCloser[k]: the first position at or after k where a closer starts, or -1.
  const nearestCloser = new Int32Array(n + 2).fill(-1);
  for (let p = n - len; p >= 0; p -= 1) {
    const closes =
      p > 0 &&
      text.startsWith(mark, p) &&
      !SPACE.test(text[p - 1]) &&
      (!aroundWords || p + len >= n || !WORD.test(text[p + len]));
    nearestCloser[p] = closes ? p : nearestCloser[p + 1];
  }
  let out = '';
  let copied = 0;
  let i = 0;
  while (i < n) {
    const opens =
      text.startsWith(mark, i) &&
      (!aroundWords || i === 0 || !WORD.test(text[i - 1])) &&
      i + len < n &&
      !SPACE.test(text[i + len]);
    const closer = opens ? nearestCloser[i + len + 1] : -1;
    if (closer < 0) {
      i += 1;
      continue;
    }
    out += text.slice(copied, i) + text.slice(i + len, closer);
    i = closer + len;
    copied = i;
  }
  return out + text.slice(copied);
}

export function markdownToPlainText(markdown: unknown): string {
  if (typeof markdown !== 'string' || markdown === '') return '';
  const source = markdown.slice(0, MAX_FIELD_CHARS);
  const kept: string[] = [];
  const keep = (text: string) => `\uE000${kept.push(text) - 1}\uE001`;

  // Escaped characters and inline code are set aside so that no later rule reads them as markup.
  let text = source.replace(ESCAPABLE, (_m, ch: string) => keep(ch));
  const lines = text
    .split(/\r?\n/)
    .filter((line) => !FENCE.test(line) && !TABLE_SEPARATOR.test(line) && !HORIZONTAL_RULE.test(line))
    .map((line) => line.replace(LINE_MARKERS, ''));
  text = lines.join(' ');
  text = text.replace(/`([^`]*)`/g, (_m, inner: string) => keep(inner));
  text = text.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1');
  text = text.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  text = text.replace(/<((?:https?|mailto):[^>\s]+)>/gi, '$1');
  text = text.replace(/\|/g, ' ');
  for (const [pattern, replacement] of STAR_EMPHASIS) text = text.replace(pattern, replacement);
  for (const marker of OTHER_EMPHASIS) text = stripMarker(text, marker);
  text = text.replace(PLACEHOLDER, (_m, index: string) => kept[Number(index)]);
  return text.replace(/\s+/g, ' ').trim();
}
