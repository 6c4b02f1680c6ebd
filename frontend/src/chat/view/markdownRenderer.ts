// The Markdown parser and its GitHub extensions: the largest part of the chat's code and not
// needed before a reply is shown, so it is a chunk of its own (see Markdown.tsx).
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

export { Markdown };
export const remarkPlugins = [remarkGfm];
