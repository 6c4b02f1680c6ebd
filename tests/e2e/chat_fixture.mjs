// Stored chats made by script, as session_messages returns them: prompts, replies with
// Markdown and code, tool steps and end-of-turn rows. Deterministic for a given size.

const words = ['agent', 'session', 'stream', 'render', 'virtual', 'token', 'buffer', 'layout', 'commit', 'review', 'parser', 'folder', 'index', 'cache', 'merge'];

function prose(seed, length) {
  let out = '';
  let i = seed;
  while (out.length < length) {
    out += words[i % words.length] + (i % 11 === 0 ? '. ' : ' ');
    i = (i * 7 + 3) % 9973;
  }
  return out.trim();
}

function replyText(i, length) {
  const body = prose(i, Math.max(40, length - 160));
  if (i % 5 === 0) return `### Step ${i}\n\n${body}\n\n\`\`\`ts\nconst value${i} = compute(${i});\nexport default value${i};\n\`\`\`\n`;
  if (i % 7 === 0) return `${body}\n\n- first point about **item ${i}**\n- second point with \`code\`\n`;
  return body;
}

// A chat of `count` stored messages whose JSON is about `bytes` long.
export function storedChat(count, bytes = count * 1000) {
  const per = Math.max(60, Math.floor(bytes / count) - 120);
  const out = [];
  const t0 = Date.parse('2026-01-01T00:00:00Z');
  for (let i = 0; out.length < count; i++) {
    const at = (k) => new Date(t0 + (i * 4 + k) * 1000).toISOString();
    out.push({ id: `u${i}`, role: 'user', content: `Question ${i}: ${prose(i + 1, Math.min(200, per / 3))}`, thought: null, createdAt: at(0), isError: false, attachments: [] });
    if (out.length < count && i % 4 === 1)
      out.push({ id: `tool-c${i}`, role: 'tool', content: `tool_step|completed|read|Read src/file${i}.ts\n${prose(i + 2, 80)}`, thought: null, createdAt: at(1), isError: false, attachments: [], marker: 'tool_step' });
    if (out.length < count)
      out.push({ id: `a${i}`, role: 'assistant', content: replyText(i, per * 1.6), thought: i % 3 === 0 ? prose(i + 3, 120) : null, createdAt: at(2), isError: false, attachments: [] });
  }
  return out.slice(0, count);
}

// A small chat for the browser tests: one turn of each kind of row.
export function sampleChat() {
  const at = (s) => new Date(Date.parse('2026-01-01T10:00:00Z') + s * 1000).toISOString();
  return [
    { id: 'm1', role: 'user', content: 'Fix the login form, please', thought: null, createdAt: at(0), isError: false, attachments: [] },
    { id: 'tool-r1', role: 'tool', content: 'tool_step|completed|read|Read src/login.ts\n120 lines\n/work/app/src/login.ts', thought: null, createdAt: at(1), isError: false, attachments: [], marker: 'tool_step' },
    {
      id: 'm2',
      role: 'assistant',
      content:
        '## Login fixed\n\nThe form now checks the **email** before it submits. See [the guide](https://example.com/guide) and [a bad link](javascript:alert(1)).\n\n<img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>\n\n```ts\nexport function valid(email: string): boolean {\n  return email.includes("@");\n}\n```\n\nYour key sk-abcdefghijklmnopqrstu was not needed.',
      thought: 'Look at the handler first.',
      createdAt: at(3),
      isError: false,
      attachments: [],
    },
    { id: 'm3', role: 'user', content: 'Now add a test', thought: null, createdAt: at(10), isError: false, attachments: [] },
    { id: 'm4', role: 'tool', content: 'turn_end|user_stop', thought: null, createdAt: at(12), isError: false, attachments: [], marker: 'turn_end' },
  ];
}
