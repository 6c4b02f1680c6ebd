#!/usr/bin/env node
// The side workbench's skill ranking in Chromium (a benchmark: it prints the figure beside the
// goal of at most 2 ms, an eighth of a 60 Hz frame; it does not fail a build): the page's own
// ranking module, bundled as the page bundles it, ranks 400 skills for a 200-character prompt.
// The browser's clock is coarse, so each sample times a batch of calls and divides.
// Usage: bench/skill_ranking_bench.mjs [--samples N]
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const frontend = path.join(root, 'frontend');
const require = createRequire(path.join(frontend, 'package.json'));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const samples = Number(arg('--samples', 60));
const batch = 20;

const { build } = await import(require.resolve('vite'));
const bundled = await build({
  root: frontend,
  configFile: false,
  logLevel: 'silent',
  build: {
    write: false,
    minify: true,
    lib: { entry: path.join(frontend, 'src', 'workbench', 'skills', 'skillRanking.ts'), formats: ['iife'], name: 'SkillRanking' },
  },
});
const code = (Array.isArray(bundled) ? bundled[0] : bundled).output[0].code;

// 400 skills in the shapes users have: hyphenated names, a sentence of description, a source.
const areas = ['react', 'deploy', 'kubernetes', 'python', 'testing', 'docs', 'security', 'database', 'css', 'release', 'git', 'api', 'mobile', 'data', 'design', 'ci'];
const verbs = ['review', 'optimize', 'write', 'debug', 'migrate', 'audit', 'profile', 'refactor', 'document', 'scaffold'];
const nouns = ['components', 'pipelines', 'queries', 'bundles', 'schemas', 'handlers', 'renders', 'charts', 'tokens', 'layouts'];
const skills = Array.from({ length: 400 }, (_, i) => {
  const area = areas[i % areas.length];
  const verb = verbs[(i * 7) % verbs.length];
  const noun = nouns[(i * 3) % nouns.length];
  return {
    id: `${area}-${verb}-${i}`,
    name: `${area}-${verb}-${noun}-${i}`,
    description: `Helps ${verb} ${area} ${noun}: checks, fixes and explains the steps, with examples for everyday ${area} work${i % 4 ? '' : ' and performance'}.`,
    source: i % 3 ? 'user' : 'project',
    userInvocable: i % 2 === 0,
    enabled: i % 5 !== 0,
  };
});
const prompt = 'Please make our React dashboard render faster: the charts re-render on every keystroke, the bundle is large, and the list of components feels slow on phones. Profile it and optimize the hot paths.'
  .padEnd(200, ' ')
  .slice(0, 200);

const { chromium } = require('playwright-core');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><title>ranking</title>');
  await page.addScriptTag({ content: code });
  const result = await page.evaluate(
    ({ skills, prompt, samples, batch }) => {
      const { rankSkills, promptTokens } = window.SkillRanking;
      const measure = (run) => {
        for (let i = 0; i < 50; i++) run();
        const times = [];
        for (let s = 0; s < samples; s++) {
          const start = performance.now();
          for (let i = 0; i < batch; i++) run();
          times.push((performance.now() - start) / batch);
        }
        return times.sort((a, b) => a - b);
      };
      const times = measure(() => rankSkills(skills, prompt));
      const reading = measure(() => promptTokens(prompt));
      const top = rankSkills(skills, prompt)[0];
      return { median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)], reading: reading[Math.floor(reading.length / 2)], top: top?.name ?? null };
    },
    { skills, prompt, samples, batch },
  );
  console.log(`skill ranking, 400 skills, ${prompt.length}-character prompt (Chromium): median ${result.median.toFixed(3)} ms, p95 ${result.p95.toFixed(3)} ms per ranking (reading the prompt: median ${result.reading.toFixed(3)} ms); goal ≤ 2 ms; first: ${result.top}`);
} finally {
  await browser.close();
}
