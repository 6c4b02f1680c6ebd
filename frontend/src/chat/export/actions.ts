// The export actions of a chat's menu: which messages a chat exports (the viewed chat's from
// the view, another chat's from the store), and writing a text form where the person chooses.
import { sessionMessages } from '../../generated/commands';
import { draftKey, getWorkspace, transcripts, type TranscriptMessage } from '../seam/live';
import type { ChatMessageStored } from '../transcript';
import { blobBase64, saveBytes } from './sharecard/render';
import { exportFileName, isEmptyForExport, mediaTypes, streamFileName, toHtml, toJson, toMarkdown, toPlainText, toStream, type ExportInput, type ExportMessage, type StreamFormat, type TextFormat } from './formats';

export { blobBase64 };

export interface ExportChat {
  id: string | null;
  title: string;
  projectName?: string | null;
  projectPath?: string | null;
}

// The view keeps a tool step's title as its text; the export reads the stored form of it.
export function exportMessageOfView(m: TranscriptMessage): ExportMessage {
  let content = m.rawContent ?? m.content;
  if (m.marker === 'tool_step' && !content.startsWith('tool_step')) content = `tool_step|${m.toolStatus || 'completed'}|${m.toolKind ?? ''}|${content}`;
  return { role: m.role, content, thought: m.thought ?? null, createdAt: m.createdAt || null, marker: m.marker ?? null };
}

export function exportMessageOfStore(s: ChatMessageStored): ExportMessage {
  return { role: s.role, content: s.content ?? '', thought: s.thought ?? null, createdAt: s.createdAt ?? null, marker: s.marker ?? null };
}

export async function loadChatMessages(chat: ExportChat): Promise<{ messages: ExportMessage[]; view: TranscriptMessage[] | null }> {
  const viewed = getWorkspace().viewedSessionId;
  if (chat.id === null || chat.id === viewed) {
    const list = [...transcripts.get(chat.id ?? viewed ?? draftKey)];
    return { messages: list.map(exportMessageOfView), view: list };
  }
  try {
    const stored = (await sessionMessages({ id: chat.id, reconcile: true })) as ChatMessageStored[] | null;
    return { messages: (Array.isArray(stored) ? stored : []).map(exportMessageOfStore), view: null };
  } catch (e) {
    throw Object.assign(new Error(`failed to load: ${e instanceof Error ? e.message : String(e)}`), { code: 'load_failed' });
  }
}

export function inputOf(chat: ExportChat, messages: ExportMessage[], options?: ExportInput['options']): ExportInput {
  return { title: chat.title, projectName: chat.projectName ?? null, projectPath: chat.projectPath ?? null, sessionId: chat.id, options, messages };
}

const emptyError = () => Object.assign(new Error('nothing to export'), { code: 'empty' });

export function buildText(format: TextFormat, input: ExportInput): string {
  if (isEmptyForExport(input.messages, format, input.options)) throw emptyError();
  return format === 'markdown' ? toMarkdown(input) : format === 'text' ? toPlainText(input) : format === 'html' ? toHtml(input) : toJson(input);
}

const filters: Record<TextFormat | StreamFormat, { filterName: string; extensions: string[] }> = {
  markdown: { filterName: 'Markdown', extensions: ['md'] },
  text: { filterName: 'Text', extensions: ['txt'] },
  html: { filterName: 'HTML', extensions: ['html'] },
  json: { filterName: 'JSON', extensions: ['json'] },
  'streaming-json': { filterName: 'NDJSON', extensions: ['ndjson'] },
  'streaming-messages-json': { filterName: 'NDJSON', extensions: ['ndjson'] },
};

// Writes an export where the person chooses; resolves false when the save was cancelled.
export async function saveExport(format: TextFormat | StreamFormat, chat: ExportChat, text: string, dialogTitle: string): Promise<boolean> {
  const name = format === 'streaming-json' || format === 'streaming-messages-json' ? streamFileName(chat.title, chat.id, format) : exportFileName(chat.title, chat.id, format);
  const blob = new Blob([text], { type: mediaTypes[format] });
  const r = await saveBytes(blob, name, { title: dialogTitle, ...filters[format] });
  return !r.cancelled;
}

export async function exportText(format: TextFormat, chat: ExportChat, dialogTitle: string, options?: ExportInput['options']): Promise<boolean> {
  const { messages } = await loadChatMessages(chat);
  return saveExport(format, chat, buildText(format, inputOf(chat, messages, options)), dialogTitle);
}

export async function exportStream(format: StreamFormat, chat: ExportChat, dialogTitle: string): Promise<boolean> {
  const { messages } = await loadChatMessages(chat);
  const text = toStream(inputOf(chat, messages, { includeThoughts: true, includeToolSummary: true }), format);
  return saveExport(format, chat, text, dialogTitle);
}

export async function copyMarkdown(chat: ExportChat, options: ExportInput['options'] = { includeThoughts: true, includeToolSummary: false }): Promise<void> {
  const { messages } = await loadChatMessages(chat);
  const text = buildText('markdown', inputOf(chat, messages, options));
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    throw Object.assign(new Error(`clipboard: ${e instanceof Error ? e.message : String(e)}`), { code: 'clipboard' });
  }
}
