// The editor's facilities and the bytes it saves.
import { Compartment, EditorState, type Extension, type Text } from '@codemirror/state';
import {
  EditorView,
  crosshairCursor,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  rectangularSelection,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, foldGutter, indentOnInput } from '@codemirror/language';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';

const encoder = new TextEncoder();

/** What a save writes: the lines joined with "\n", as UTF-8 (no byte-order mark). */
export function documentBytes(doc: Text): Uint8Array {
  return encoder.encode(doc.toString());
}

export interface EditorOptions {
  content: string;
  readOnly: boolean;
  theme: Extension;
  onSave(): void;
  onChange(): void;
}

export interface EditorParts {
  state: EditorState;
  theme: Compartment;
  language: Compartment;
}

export function editorState(options: EditorOptions): EditorParts {
  const theme = new Compartment();
  const language = new Compartment();
  const state = EditorState.create({
    doc: options.content,
    extensions: [
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightActiveLine(),
      drawSelection(),
      dropCursor(),
      rectangularSelection(),
      crosshairCursor(),
      bracketMatching(),
      foldGutter(),
      indentOnInput(),
      history(),
      highlightSelectionMatches(),
      keymap.of([
        {
          key: 'Mod-s',
          preventDefault: true,
          run: () => {
            options.onSave();
            return true;
          },
        },
        ...defaultKeymap,
        ...historyKeymap,
        ...searchKeymap,
        indentWithTab,
      ]),
      EditorState.readOnly.of(options.readOnly),
      EditorView.updateListener.of((update) => {
        if (update.docChanged) options.onChange();
      }),
      theme.of(options.theme),
      language.of([]),
    ],
  });
  return { state, theme, language };
}
