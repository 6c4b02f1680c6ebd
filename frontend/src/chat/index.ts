// The chat workspace as the shell sees it.
export { ChatView, type ChatViewProps } from './view/ChatView';
export type { ErrorAction } from './errors/classify';
export { openFind } from './view/find';
