// Plain text from the content service's Markdown, for cards that show a line or two.

const ESCAPABLE = /\\([\\`*_{}[\]()#+\-.!|>~<])/g;
const PLACEHOLDER = /\uE000(\d+)\uE001/g;

const FENCE = /^\s*(```|~~~)/;
const TABLE_SEPARATOR = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;
const HORIZONTAL_RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const LINE_MARKERS = /^\s*(?:(?:>\s?)+)?\s*(?:#{1,6}\s+)?(?:(?:[-*+]|\d+[.)])\s+)?(?:\[[ xX]\]\s+)?/;

// Emphasis only counts around words: the marker touches a non-space character on its inner side.
const EMPHASIS: [RegExp, string][] = [
  [/\*\*\*(\S(?:[^*]*?\S)?)\*\*\*/g, '$1'],
  [/\*\*(\S(?:[^*]*?\S)?)\*\*/g, '$1'],
  [/(^|[^\w*])\*(\S(?:[^*]*?\S)?)\*(?![\w*])/g, '$1$2'],
  [/(^|[^\w])___(\S(?:.*?\S)?)___(?!\w)/g, '$1$2'],
  [/(^|[^\w])__(\S(?:.*?\S)?)__(?!\w)/g, '$1$2'],
  [/(^|[^\w])_(\S(?:.*?\S)?)_(?!\w)/g, '$1$2'],
  [/~~(\S(?:.*?\S)?)~~/g, '$1'],
];

export function markdownToPlainText(markdown: unknown): string {
  if (typeof markdown !== 'string' || markdown === '') return '';
  const kept: string[] = [];
  const keep = (text: string) => `\uE000${kept.push(text) - 1}\uE001`;

  // Escaped characters and inline code are set aside so that no later rule reads them as markup.
  let text = markdown.replace(ESCAPABLE, (_m, ch: string) => keep(ch));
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
  for (const [pattern, replacement] of EMPHASIS) text = text.replace(pattern, replacement);
  text = text.replace(PLACEHOLDER, (_m, index: string) => kept[Number(index)]);
  return text.replace(/\s+/g, ' ').trim();
}
