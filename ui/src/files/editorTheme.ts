// The editor's colours and syntax highlighting for the dark and light themes.
import { EditorView } from '@codemirror/view';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import type { Extension } from '@codemirror/state';
import { tags as t } from '@lezer/highlight';

interface Palette {
  text: string;
  background: string;
  caret: string;
  selection: string;
  gutterBackground: string;
  gutterText: string;
  gutterBorder: string;
  activeLineGutter: string;
  activeLine: string;
  bracketBackground: string;
  bracketOutline: string;
  searchMatch: string;
  searchMatchSelected: string;
  foldPlaceholder?: string;
  keyword: string;
  plain: string;
  fn: string;
  number: string;
  string: string;
  regexp: string;
  comment: string;
  meta: string;
  attribute: string;
}

const DARK: Palette = {
  text: '#e8e0d4',
  background: '#141210',
  caret: '#8b9a6b',
  selection: '#3d3832',
  gutterBackground: '#1a1816',
  gutterText: '#7a6f63',
  gutterBorder: '#2a2520',
  activeLineGutter: '#252220',
  activeLine: '#1e1c1a',
  bracketBackground: '#3d3832',
  bracketOutline: '#7a6f63',
  searchMatch: '#4a4030',
  searchMatchSelected: '#5a4a30',
  foldPlaceholder: '#7a6f63',
  keyword: '#c4a94d',
  plain: '#e8e0d4',
  fn: '#6b8a9a',
  number: '#9dac7d',
  string: '#8b9a6b',
  regexp: '#c4574a',
  comment: '#7a6f63',
  meta: '#9a6b8a',
  attribute: '#6b9a8b',
};

const LIGHT: Palette = {
  text: '#2c2520',
  background: '#faf7f2',
  caret: '#6b7f4e',
  selection: '#d4cdc2',
  gutterBackground: '#f5f0e8',
  gutterText: '#8a7e72',
  gutterBorder: '#d4cdc2',
  activeLineGutter: '#eee8dc',
  activeLine: '#f0ebe4',
  bracketBackground: '#d4cdc2',
  bracketOutline: '#8a7e72',
  searchMatch: '#e8dcc0',
  searchMatchSelected: '#d8cc90',
  keyword: '#a08930',
  plain: '#2c2520',
  fn: '#4a7a8a',
  number: '#6b7f4e',
  string: '#6b7f4e',
  regexp: '#b04438',
  comment: '#8a7e72',
  meta: '#7a4a6a',
  attribute: '#4a7a6a',
};

function editorTheme(p: Palette, dark: boolean): Extension {
  return EditorView.theme(
    {
      '&': {
        color: p.text,
        backgroundColor: p.background,
        fontSize: '13px',
        height: '100%',
      },
      '.cm-scroller': {
        fontFamily: "'JetBrains Mono', 'SF Mono', 'Fira Code', 'Cascadia Code', monospace",
        overflow: 'auto',
      },
      '.cm-content': { caretColor: p.caret },
      '.cm-cursor, .cm-dropCursor': { borderLeftColor: p.caret },
      '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection':
        { backgroundColor: p.selection },
      '.cm-gutters': {
        backgroundColor: p.gutterBackground,
        color: p.gutterText,
        borderRight: `1px solid ${p.gutterBorder}`,
      },
      '.cm-activeLineGutter': { backgroundColor: p.activeLineGutter },
      '.cm-activeLine': { backgroundColor: p.activeLine },
      '&.cm-focused .cm-matchingBracket': {
        backgroundColor: p.bracketBackground,
        outline: `1px solid ${p.bracketOutline}`,
      },
      '.cm-searchMatch': { backgroundColor: p.searchMatch },
      '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: p.searchMatchSelected },
      ...(p.foldPlaceholder ? { '.cm-foldPlaceholder': { color: p.foldPlaceholder } } : {}),
    },
    { dark },
  );
}

function highlightStyle(p: Palette): Extension {
  return syntaxHighlighting(
    HighlightStyle.define([
      { tag: [t.keyword, t.typeName, t.className], color: p.keyword },
      { tag: [t.operator, t.variableName], color: p.plain },
      { tag: [t.function(t.variableName), t.definition(t.variableName)], color: p.fn },
      { tag: [t.number, t.bool], color: p.number },
      { tag: [t.string, t.attributeValue], color: p.string },
      { tag: [t.regexp, t.tagName, t.invalid], color: p.regexp },
      { tag: [t.comment, t.lineComment, t.blockComment], color: p.comment, fontStyle: 'italic' },
      { tag: t.meta, color: p.meta },
      { tag: [t.attributeName, t.propertyName], color: p.attribute },
      { tag: t.punctuation, color: p.comment },
      { tag: t.heading, color: p.keyword, fontWeight: 'bold' },
      { tag: t.link, color: p.fn, textDecoration: 'underline' },
    ]),
  );
}

const themes = {
  dark: [editorTheme(DARK, true), highlightStyle(DARK)],
  light: [editorTheme(LIGHT, false), highlightStyle(LIGHT)],
};

export function editorColours(theme: 'dark' | 'light'): Extension {
  return themes[theme];
}
