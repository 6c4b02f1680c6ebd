// Small pieces shared by the sidebar, composer and request views: a keyboard-driven popup
// menu, a one-field prompt dialog and the line icons.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useTexts } from '../../app/context';
import { Modal } from '../../app/ui';

export function Icon({ d, size = 16 }: { d: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} />
    </svg>
  );
}

export const icons = {
  search: 'M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10zM14 14l-3.5-3.5',
  plus: 'M8 3v10M3 8h10',
  folder: 'M2 4.5h4l1.5 1.5H14v6.5H2z',
  menu: 'M3.5 8h.01M8 8h.01M12.5 8h.01',
  pin: 'M6 2.5h4l-.5 4 2 2H4.5l2-2zM8 8.5V14',
  archive: 'M2.5 3.5h11v3h-11zM3.5 6.5v6h9v-6M6.5 9h3',
  collapse: 'M4 6l4 4 4-4',
  chevronRight: 'M6 4l4 4-4 4',
  check: 'M3 8.5l3 3 7-7',
  close: 'M4 4l8 8M12 4l-8 8',
  send: 'M8 13V3M4 7l4-4 4 4',
  stop: 'M5 5h6v6H5z',
  queue: 'M3 4.5h10M3 8h10M3 11.5h6',
  attach: 'M10.5 5.5l-4.5 4.5a1.5 1.5 0 0 0 2 2l5-5a3 3 0 0 0-4-4l-5 5a4.5 4.5 0 0 0 6.5 6',
  up: 'M8 12V4M4.5 7.5L8 4l3.5 3.5',
  down: 'M8 4v8M4.5 8.5L8 12l3.5-3.5',
  select: 'M3 3.5h3v3H3zM3 9.5h3v3H3zM8.5 5h5M8.5 11h5',
  clock: 'M8 4.5V8l2.5 1.5M8 14A6 6 0 1 0 8 2a6 6 0 0 0 0 12z',
  branch: 'M5 3v10M11 3v3a3 3 0 0 1-3 3H5',
  note: 'M3.5 2.5h9v11h-9zM6 6h4M6 9h4',
  mute: 'M3 6h2.5L9 3v10L5.5 10H3zM11 6l3 4M14 6l-3 4',
};

export interface MenuItem {
  label: string;
  onSelect?: () => void;
  disabled?: boolean;
  danger?: boolean;
  hint?: string;
  separator?: boolean;
}

// The keys that open a context menu from the keyboard: the menu key and Shift+F10.
export function isMenuKey(e: { key: string; shiftKey: boolean }): boolean {
  return e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);
}

// Where a context menu opens: at the pointer, or, when the keyboard asked (no event, or one
// without a pointer position), a little inside the element's top left corner.
export function menuPoint(e: { clientX: number; clientY: number } | null, el: Element): { x: number; y: number } {
  if (e && (e.clientX || e.clientY)) return { x: e.clientX, y: e.clientY };
  const r = el.getBoundingClientRect();
  return { x: r.left + 8, y: r.top + 8 };
}

// A popup menu at a point: arrow keys move, Enter chooses, Escape or a click outside
// closes and gives focus back to the opener.
export function PopupMenu(props: { label: string; items: MenuItem[]; at: { x: number; y: number }; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState(props.at);
  const usable = props.items.map((it, i) => (!it.separator && !it.disabled ? i : -1)).filter((i) => i >= 0);
  const [active, setActive] = useState(usable[0] ?? -1);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({ x: Math.max(4, Math.min(props.at.x, window.innerWidth - r.width - 4)), y: Math.max(4, Math.min(props.at.y, window.innerHeight - r.height - 4)) });
  }, [props.at.x, props.at.y]);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.focus();
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) props.onClose();
    };
    document.addEventListener('mousedown', away);
    return () => {
      document.removeEventListener('mousedown', away);
      before?.focus?.();
    };
    // Mount only: the opener is the element focused when the menu appeared.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.focus();
  }, [active]);
  const move = (by: number) => {
    if (!usable.length) return;
    const at = usable.indexOf(active);
    setActive(usable[(at + by + usable.length) % usable.length]);
  };
  return (
    <div
      ref={ref}
      className="popup-menu"
      role="menu"
      aria-label={props.label}
      tabIndex={-1}
      style={{ left: pos.x, top: pos.y }}
      onKeyDown={(e) => {
        if (e.key === 'ArrowDown') move(1);
        else if (e.key === 'ArrowUp') move(-1);
        else if (e.key === 'Home') setActive(usable[0]);
        else if (e.key === 'End') setActive(usable[usable.length - 1]);
        else if (e.key === 'Escape' || e.key === 'Tab') props.onClose();
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {props.items.map((it, i) =>
        it.separator ? (
          <div key={i} role="separator" className="popup-menu__sep" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            data-index={i}
            tabIndex={i === active ? 0 : -1}
            className={`popup-menu__item ${it.danger ? 'popup-menu__item--danger' : ''}`}
            aria-disabled={it.disabled || undefined}
            title={it.hint}
            onClick={() => {
              if (it.disabled) return;
              props.onClose();
              it.onSelect?.();
            }}
          >
            {it.label}
          </button>
        ),
      )}
    </div>
  );
}

export function PromptDialog(props: { title: string; placeholder?: string; initial?: string; confirmLabel: string; multiline?: boolean; onSubmit: (value: string) => void; onClose: () => void; children?: ReactNode }) {
  const { t } = useTexts();
  const [value, setValue] = useState(props.initial ?? '');
  const submit = () => {
    props.onClose();
    props.onSubmit(value);
  };
  return (
    <Modal title={props.title} onClose={props.onClose} testId="prompt-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {props.children}
        {props.multiline ? (
          <textarea
            className="text-field text-field--area"
            aria-label={props.title}
            placeholder={props.placeholder}
            value={value}
            autoFocus
            rows={4}
            onChange={(e) => setValue(e.target.value)}
          />
        ) : (
          <input className="text-field" aria-label={props.title} placeholder={props.placeholder} value={value} autoFocus onChange={(e) => setValue(e.target.value)} />
        )}
        <div className="modal__actions">
          <button type="button" className="button" onClick={props.onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button button--primary">
            {props.confirmLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}
