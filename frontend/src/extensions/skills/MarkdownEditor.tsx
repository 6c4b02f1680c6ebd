// The Markdown editor of SKILL.md and rule files: CodeMirror keeps the text exactly as typed
// (line ends, blank lines, a byte-order mark), so saving changes no untouched byte. Ctrl/Cmd+S
// saves.
import CodeMirror from '@uiw/react-codemirror';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { EditorView, keymap } from '@codemirror/view';
import { useMemo, useRef } from 'react';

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
