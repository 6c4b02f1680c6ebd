// A growing Markdown text cut into pieces that each render alone exactly as they render inside
// the whole text, so a streaming reply parses each part of its text a bounded number of times
// instead of once per update.
//
// Where to cut comes from the Markdown parser itself, not from a reading of our own: the growing
// end (the tail) is rendered on every update anyway, and the tree of that render says on which
// lines its top-level blocks begin. A top-level block that begins on a complete line closes
// every block before it for good (nothing written later can reach back across it), so the text
// before it becomes a settled piece: parsed once more on its own, then never again, and the tail
// starts over at that block.
//
// Reference definitions and footnotes are the exception: they tie blocks together across the
// whole text. While a reply streams they are left to each piece (a reference may show as plain
// text until the reply ends); a finished text that holds any renders as one piece.

import { createElement, Fragment, type ReactElement } from 'react';

// The part of a Markdown tree this reads (mdast's root and nodes).
export interface MarkdownTree {
  type: string;
  position?: { start: { line: number } };
  children?: MarkdownTree[];
}

export interface Pieces {
  // Settled pieces, in order. The array only grows while the text continues the one before; a
  // text that does not (a replaced reply) starts a new array.
  settled: readonly string[];
  // How many entries of `settled` belong to this text.
  count: number;
  // The rest of the text after the settled pieces.
  tail: string;
  // The text holds reference definitions or footnotes.
  definitions: boolean;
}

// Whether `text` begins with `prefix`. A slice compared whole is a block comparison in the
// script engine, many times faster than startsWith on a long text; a streaming reply checks its
// whole shown text this way on every render.
export function continues(text: string, prefix: string): boolean {
  return text.length >= prefix.length && (prefix.length === 0 || text.slice(0, prefix.length) === prefix);
}

function hasDefinitions(node: MarkdownTree): boolean {
  if (node.type === 'definition' || node.type === 'footnoteDefinition') return true;
  return !!node.children?.some(hasDefinitions);
}

// Where in `tail` the last top-level block of its tree begins that begins on a complete line
// (a line that a line break ends), other than the first block; 0 when there is none.
export function settledLength(tail: string, tree: MarkdownTree): number {
  const starts = new Set((tree.children ?? []).map((c) => c.position?.start.line ?? 0).filter((line) => line > 1));
  if (!starts.size) return 0;
  // The latest start is usually the one; an earlier one is taken when the latest lies on the
  // unfinished last line, or beyond the text in what the renderer was given at its end.
  let best = 0;
  let line = 1;
  let at = tail.indexOf('\n');
  while (at >= 0) {
    // Line `line + 1` begins at `at + 1`; it counts when a line break ends it.
    const next = tail.indexOf('\n', at + 1);
    line++;
    if (next >= 0 && starts.has(line)) best = at + 1;
    at = next;
  }
  return best;
}

// A remark plugin that hands the parsed tree on and changes nothing.
export function treeTap(sink: (tree: MarkdownTree) => void) {
  return () => (tree: MarkdownTree) => {
    sink(tree);
  };
}

// Whether masking kept the text's line breaks where they were. A lone carriage return, which
// the parser also counts as a line break, counts as not kept.
export function linesKept(text: string, masked: string): boolean {
  if (/\r(?!\n)/.test(text)) return false;
  return masked === text || masked.split('\n').length === text.split('\n').length;
}

interface HtmlRoot {
  children: { type: string; position?: { start: { line: number } } }[];
}

// A rehype plugin that reads where each top-level element of the HTML tree came from. Raw HTML
// is left out, as the renderer drops it.
export function blockTap(sink: (lines: (number | null)[]) => void) {
  return () => (tree: HtmlRoot) => {
    sink(tree.children.filter((c) => c.type !== 'raw').map((c) => c.position?.start.line ?? null));
  };
}

// The elements of a rendered tail that come before line `line`, as one element: what rendering
// the text before that line alone gives, since those blocks are finished. Null when the
// rendered children cannot be matched to the tree's `lines`.
export function elementsBefore(element: ReactElement, lines: (number | null)[], line: number): ReactElement | null {
  const children = (element.props as { children?: unknown }).children;
  if (!Array.isArray(children) || children.length !== lines.length) return null;
  const at = lines.findIndex((l) => l !== null && l >= line);
  return at > 0 ? createElement(Fragment, null, ...(children.slice(0, at) as ReactElement[])) : null;
}

export class MarkdownPieces {
  private text = '';
  private settled: string[] = [];
  // Where the tail begins in `text`.
  private end = 0;
  private definitions = false;
  // The tail whose tree was noted since the last update, and how much of it is settled.
  private pending: { tail: string; length: number } | null = null;

  update(text: string): Pieces {
    if (text !== this.text) {
      if (!continues(text, this.text.slice(0, this.end))) {
        this.settled = [];
        this.end = 0;
        this.definitions = false;
        this.pending = null;
      }
      this.text = text;
    }
    const noted = this.pending;
    this.pending = null;
    if (noted && noted.length > 0 && text.startsWith(noted.tail, this.end)) {
      this.settled.push(text.slice(this.end, this.end + noted.length));
      this.end += noted.length;
    }
    return { settled: this.settled, count: this.settled.length, tail: text.slice(this.end), definitions: this.definitions };
  }

  // Whether a tree noted so far held definitions.
  hasDefinitions(): boolean {
    return this.definitions;
  }

  // How much of the tail the last noted tree settles (0 when none).
  noted(): number {
    return this.pending?.length ?? 0;
  }

  // The tree of a render of `tail` (the tail that the last update gave, before any closing
  // markers were added at its end). `sameLines` says the rendered text kept the tail's lines
  // (masking a secret may join two).
  note(tail: string, tree: MarkdownTree, sameLines: boolean): void {
    if (hasDefinitions(tree)) this.definitions = true;
    if (!sameLines || this.text.slice(this.end) !== tail) return;
    this.pending = { tail, length: settledLength(tail, tree) };
  }
}
