// A project's chat rows. A long list keeps only the rows near the visible part of the
// sidebar in the page (rows have the fixed height of the density), and brings the viewed
// chat into view when it changes.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useRef, useState, type ReactElement, type RefObject } from 'react';
import type { SidebarChat } from './model';

export const virtualFrom = 80;

interface Props {
  chats: SidebarChat[];
  row: (c: SidebarChat) => ReactElement;
  // Row height plus the gap between rows.
  pitch: number;
  viewed: string | null;
  scrollRoot: RefObject<HTMLElement | null>;
}

export function ChatRows(props: Props) {
  if (props.chats.length < virtualFrom) return <>{props.chats.map(props.row)}</>;
  return <VirtualRows {...props} />;
}

function VirtualRows({ chats, row, pitch, viewed, scrollRoot }: Props) {
  const start = useRef<HTMLLIElement>(null);
  const [margin, setMargin] = useState(0);
  // Where the list begins inside the scrolling tree; blocks above it can open and close.
  useLayoutEffect(() => {
    const root = scrollRoot.current;
    const el = start.current;
    if (!root || !el) return;
    const at = el.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop;
    if (Math.abs(at - margin) >= 1) setMargin(at);
  });
  const v = useVirtualizer({ count: chats.length, getScrollElement: () => scrollRoot.current, estimateSize: () => pitch, overscan: 12, scrollMargin: margin });
  const index = viewed ? chats.findIndex((c) => c.id === viewed) : -1;
  useEffect(() => {
    if (index >= 0) v.scrollToIndex(index, { align: 'auto' });
    // Only when the viewed chat changes, not on every scroll.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [index]);
  const items = v.getVirtualItems();
  const before = items.length ? items[0].start - margin : 0;
  const after = items.length ? v.getTotalSize() - (items[items.length - 1].end - margin) : v.getTotalSize();
  return (
    <>
      <li ref={start} aria-hidden="true" className="chat-list__spacer" style={{ height: Math.max(0, before) }} />
      {items.map((it) => row(chats[it.index]))}
      <li aria-hidden="true" className="chat-list__spacer" style={{ height: Math.max(0, after) }} />
    </>
  );
}
