// The Markdown editor of SKILL.md and rule files: CodeMirror keeps the text exactly as typed
// (line ends, blank lines, a byte-order mark), so saving changes no untouched byte. Ctrl/Cmd+S
// saves.
import CodeMirror from '@uiw/react-codemirror';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { EditorView, keymap } from '@codemirror/view';
import { useMemo, useRef } from 'react';

// Text that spans lines, or that replaces a selection spanning lines (an input method's commit,
// dictation, an automation's insert), is applied by the editor itself: left to the browser's
// own editing, it rebuilds the editor's line elements with inline style attributes, which the
// page's style policy refuses. Typing within a line stays on the browser's fast path.
const multiLineInput = EditorView.domEventHandlers({
  beforeinput(event, view) {
    if (event.inputType !== 'insertText' || event.isComposing || view.composing || view.state.readOnly) return false;
    const { state } = view;
    // The range the browser would replace: the one it names, else its own selection in the
    // editor; the editor's selection may not have caught up with one made a moment ago.
    const target = event.getTargetRanges()[0];
    const shown = document.getSelection();
    let range: { from: number; to: number } = state.selection.main;
    try {
      if (target) range = { from: view.posAtDOM(target.startContainer, target.startOffset), to: view.posAtDOM(target.endContainer, target.endOffset) };
      else if (shown?.anchorNode && shown.focusNode && view.contentDOM.contains(shown.anchorNode) && view.contentDOM.contains(shown.focusNode))
        range = { from: view.posAtDOM(shown.anchorNode, shown.anchorOffset), to: view.posAtDOM(shown.focusNode, shown.focusOffset) };
    } catch {
      return false; // a position the editor cannot place: the browser's own editing goes on
    }
    const from = Math.min(range.from, range.to);
    const to = Math.max(range.from, range.to);
    const text = event.data ?? '';
    if (!/[\r\n]/.test(text) && state.doc.lineAt(from).number === state.doc.lineAt(to).number) return false;
    event.preventDefault();
    const insert = state.toText(text);
    view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length }, userEvent: 'input.type', scrollIntoView: true });
    return true;
  },
});

function styleNonce(): string {
  const tagged = typeof document === 'undefined' ? null : document.querySelector<HTMLStyleElement>('style[nonce]');
  return tagged?.nonce || tagged?.getAttribute('nonce') || '';
}

export default function MarkdownEditor({ value, onChange, onSave, label, disabled, dark }: { value: string; onChange: (text: string) => void; onSave?: () => void; label: string; disabled?: boolean; dark?: boolean }) {
  const save = useRef(onSave);
  save.current = onSave;
  const extensions = useMemo(
    () => [
      // The page's style policy admits only styles that carry its nonce.
      EditorView.cspNonce.of(styleNonce()),
      multiLineInput,
      markdown(),
      history(),
      keymap.of([...defaultKeymap, ...historyKeymap]),
      EditorView.lineWrapping,
      EditorView.contentAttributes.of({ 'aria-label': label }),
      keymap.of([
        {
          key: 'Mod-s',
          preventDefault: true,
          run: () => {
            save.current?.();
            return true;
          },
        },
      ]),
    ],
    [label],
  );
  return (
    <div className="md-editor">
      <CodeMirror value={value} onChange={onChange} extensions={extensions} editable={!disabled} readOnly={disabled} theme={dark ? 'dark' : 'light'} basicSetup={false} minHeight="240px" maxHeight="60vh" />
    </div>
  );
}
