import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';
import * as OpenCC from 'opencc-js';

// Traditional Chinese is never written by hand: it is derived from the Simplified Chinese
// table at build time (Taiwan standard, with its own words: 設定, 檔案), so the two can never drift apart.
function traditionalChineseTexts(): Plugin {
  const id = 'virtual:texts-zh-tw';
  const source = fileURLToPath(new URL('./src/texts/zh.json', import.meta.url));
  return {
    name: 'pelmor-texts-zh-tw',
    resolveId: (name) => (name === id ? '\0' + id : undefined),
    load(name) {
      if (name !== '\0' + id) return undefined;
      this.addWatchFile(source);
      const convert = OpenCC.Converter({ from: 'cn', to: 'twp' });
      const zh: Record<string, string> = JSON.parse(fs.readFileSync(source, 'utf8'));
      const tw = Object.fromEntries(Object.entries(zh).map(([k, v]) => [k, convert(v)]));
      return `export default ${JSON.stringify(tw)};`;
    },
  };
}

// The boot gate is styled inline in index.html, so the application's style sheet must not hold
// its first paint: the sheet is fetched marked for print, which never blocks rendering, and
// main.tsx applies it to the screen before the first render.
function styleSheetOffTheFirstPaint(): Plugin {
  return {
    name: 'pelmor-style-sheet-off-the-first-paint',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/<link rel="stylesheet"([^>]*)>/g, '<link rel="stylesheet"$1 media="print" data-app-styles>'),
    },
  };
}

// The page is built into ../dist, which the program embeds and the mirror serves.
export default defineConfig({
  plugins: [react(), traditionalChineseTexts(), styleSheetOffTheFirstPaint()],
  base: '/',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // Module preloading is wired through an inline helper only in old browsers; the page's
    // policy admits no inline script, and both web views load modules natively.
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
