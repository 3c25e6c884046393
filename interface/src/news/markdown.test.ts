import { describe, expect, it } from 'vitest';
import { MAX_FIELD_CHARS, markdownToPlainText } from './markdown';

describe('markdownToPlainText', () => {
  it.each([
    ['# Title\nsecond line', 'Title second line'],
    ['```js\nconst a = 1;\n```\nafter', 'const a = 1; after'],
    ['See ![map](https://x/y.png) and [the wiki](https://wiki) now', 'See map and the wiki now'],
    ['Mail <https://talvex.com/a> us', 'Mail https://talvex.com/a us'],
    ['Use `--safe *mode*` flag', 'Use --safe *mode* flag'],
    ['| a | b |\n|---|:--:|\n| 1 | 2 |', 'a b 1 2'],
    ['one\n\n---\n\ntwo\n***', 'one two'],
    ['> quoted\n- item\n* other\n1. first\n2) second\n- [x] done\n- [ ] open', 'quoted item other first second done open'],
    ['**bold** *it* ***both*** __b__ _i_ ~~gone~~', 'bold it both b i gone'],
    ['snake_case_name and 2*3*4 stay', 'snake_case_name and 2*3*4 stay'],
    ['\\*not emphasis\\* and \\# hash and a\\_b', '*not emphasis* and # hash and a_b'],
    ['   lots   of\t\tspace   ', 'lots of space'],
    ['a _b_ c __d e__ ___f_g___ ~~h ~i~~ j', 'a b c d e f_g h ~i j'],
    ['_open only, __another and ~~a third', '_open only, __another and ~~a third'],
    ['x_y_z _ a _ b_c_ (_d_)', 'x_y_z _ a _ b_c_ (d)'],
    [' ___b'.repeat(200), ('___b ' .repeat(200)).trim()],
  ])('%j', (input, output) => {
    expect(markdownToPlainText(input)).toBe(output);
  });

  it('formats at most a few KB of a field', () => {
    expect(markdownToPlainText('a'.repeat(200_000))).toBe('a'.repeat(MAX_FIELD_CHARS));
    expect(markdownToPlainText('_' + 'b'.repeat(MAX_FIELD_CHARS) + '_')).toBe('_' + 'b'.repeat(MAX_FIELD_CHARS - 1));
  });

  it('gives empty text for non-text input', () => {
    expect(markdownToPlainText(undefined)).toBe('');
    expect(markdownToPlainText(42)).toBe('');
  });
});
