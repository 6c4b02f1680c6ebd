// Rules, skills and agents in a real browser (Debian's Chromium driven by playwright-core),
// under the shell's content security policy: Extensions › Skills and Agents, the project
// menu's Project rules dialog and the side workbench's Skills tab, found by role and name.
// The desktop shell is stood in for by a small model of the files behind the commands (skills
// with their switches, SKILL.md texts with modification times, agent files, rule files) that
// records every call; "outside" edits change a file's text and time as another program would.
// page_browser.mjs runs these checks with its own.
import assert from 'node:assert/strict';
import path from 'node:path';
import { axeProblems } from './axe.mjs';

// Runs inside the page before its scripts.
function installRulesSkillsShell() {
  const calls = [];
  window.__rsCalls = calls;
  const home = '/home/me/.dovu/skills';
  const project = '/home/me/widget';
  let clock = Date.UTC(2026, 0, 5, 9, 30);
  const tick = () => (clock += 1000);
  const files = new Map([
    [`${home}/react-performance/SKILL.md`, { text: '---\nname: react-performance\ndescription: Faster React renders\n---\nSteps\n', mtimeMs: tick() }],
    [`${home}/deploy-k8s/SKILL.md`, { text: '---\nname: deploy-k8s\ndescription: Ship to the cluster\n---\nSteps\n', mtimeMs: tick() }],
    [`${project}/.dovu/skills/widget-style/SKILL.md`, { text: '---\nname: widget-style\ndescription: House style for the widget UI\n---\nBody\n', mtimeMs: tick() }],
    [`${project}/AGENTS.md`, { text: '# Widget rules\n', mtimeMs: tick() }],
    [`${project}/.dovu/rules/style.md`, { text: 'Use tabs.\n', mtimeMs: tick() }],
  ]);
  const switches = {};
  const agents = [];
  const skillOf = (p, source) => {
    const text = files.get(p).text;
    const name = /name: (.*)/.exec(text)?.[1] ?? p.split('/').at(-2);
    return { name, description: /description: (.*)/.exec(text)?.[1] ?? '', source, path: p, userInvocable: true, enabled: switches[name] !== false };
  };
  const skillPaths = () => [...files.keys()].filter((p) => p.endsWith('/SKILL.md'));
  const conflict = (p, expected) => {
    const f = files.get(p);
    if (expected != null && expected !== 0 && f.mtimeMs !== expected) throw `CONFLICT: file changed on disk (mtime ${f.mtimeMs}, expected ${expected})`;
  };
  window.__rsOutsideEdit = (p, text) => files.set(p, { text, mtimeMs: tick() });
  window.__rsFile = (p) => files.get(p)?.text ?? null;
  const answers = {
    settings_get: () => ({ setupWizardCompleted: true, onboardingDone: true, locale: 'en', sessionDataMode: 'independent' }),
    probe_cli: () => ({ found: true, path: '/usr/local/bin/pelmor', version: 'pelmor 0.3.0', source: 'path', cliAuthPresent: true }),
    projects_list: () => [{ id: 'p1', name: 'Widget', path: project, trusted: true, pathOk: true }],
    sessions_list: () => [],
    tray_refresh: () => null,
    skills_list: (a) => ({
      skills: [
        ...skillPaths().filter((p) => p.startsWith(home)).map((p) => skillOf(p, 'user')),
        ...(a.projectPath ? skillPaths().filter((p) => p.startsWith(project)).map((p) => skillOf(p, 'project')) : []),
        { name: 'tool-helper', description: 'Shipped with the tool', source: 'builtin', path: null, userInvocable: true, enabled: switches['tool-helper'] !== false },
      ].sort((x, y) => x.name.localeCompare(y.name)),
      skillRoots: [home, '/home/me/.pelmor/skills', '/home/me/.pelmor-gui/agent-home/skills', ...(a.projectPath ? [`${a.projectPath}/.dovu/skills`, `${a.projectPath}/.pelmor/skills`] : [])],
    }),
    extensions_set_skill: (a) => ((switches[a.name] = a.enabled), { skills: switches, mcp: {} }),
    extensions_enable_all_skills: (a) => (a.names.forEach((n) => (switches[n] = true)), { skills: switches, mcp: {} }),
    skill_create: (a) => {
      const p = `${home}/${a.name}/SKILL.md`;
      if (files.has(p)) return { path: p, name: a.name, root: home, created: false, alreadyExisted: true };
      files.set(p, { text: `---\nname: ${a.name}\ndescription: Describe what this skill does and when to use it (include trigger phrases).\n---\n\n# Title\n\nBody\n`, mtimeMs: tick() });
      return { path: p, name: a.name, root: home, created: true, alreadyExisted: false };
    },
    skill_read: (a) => {
      const f = files.get(a.path);
      if (!f) throw `not a file: ${a.path}`;
      return { path: a.path, name: a.path.split('/').at(-2), content: f.text, size: f.text.length, mtimeMs: f.mtimeMs, truncated: false };
    },
    skill_write: (a) => {
      conflict(a.path, a.expectedMtimeMs);
      files.set(a.path, { text: a.content, mtimeMs: tick() });
      return { path: a.path, size: a.content.length, mtimeMs: files.get(a.path).mtimeMs };
    },
    agents_list: () => ({ agents: agents.map((x) => ({ ...x })), personas: [], userAgentsDir: '/home/me/.pelmor-gui/agent-home/agents', projectAgentsDir: null, bundledAgentsDir: '', userPersonasDir: '', projectPersonasDir: null, bundledPersonasDir: '' }),
    agents_scaffold: (a) => {
      const name = a.name.trim().replace(/\s+/g, '-');
      const p = `/home/me/.pelmor-gui/agent-home/agents/${name}.md`;
      const existed = agents.some((x) => x.name === name);
      if (existed && !a.force) throw `agent already exists: ${p} (pass force to overwrite)`;
      if (!existed) agents.push({ name, path: p, scope: 'user', description: `Custom agent definition for \`${name}\`.` });
      return { name, path: p, scope: 'user', created: !existed, overwritten: existed };
    },
    project_rules_list: () => ({
      projectPath: project,
      rules: [...files.keys()].filter((p) => !p.endsWith('SKILL.md')).map((p) => {
        const rel = p.slice(project.length + 1);
        return { relativePath: rel, absolutePath: p, kind: rel.startsWith('.dovu/rules') ? 'dovu_rules' : 'agents_md', name: rel.split('/').pop(), size: 1, mtimeMs: files.get(p).mtimeMs };
      }),
      hasAgentsMd: files.has(`${project}/AGENTS.md`),
      preferredAgentsPath: 'AGENTS.md',
    }),
    project_rules_ensure_template: () => {
      const p = `${project}/AGENTS.md`;
      const created = !files.has(p);
      if (created) files.set(p, { text: '# Project rules\n', mtimeMs: tick() });
      return { projectPath: project, relativePath: 'AGENTS.md', absolutePath: p, created, alreadyExisted: !created };
    },
    fs_read_file: (a) => {
      const p = `${a.projectPath}/${a.relative}`;
      const f = files.get(p);
      if (!f) throw 'No such file or directory (os error 2)';
      return { text: f.text, relativePath: a.relative, absolutePath: p, name: a.relative.split('/').pop(), mtimeMs: f.mtimeMs, truncated: false };
    },
    fs_write_file: (a) => {
      const p = `${a.projectPath}/${a.relative}`;
      conflict(p, a.expectedMtimeMs);
      files.set(p, { text: a.content, mtimeMs: tick() });
      return { mtimeMs: files.get(p).mtimeMs, absolutePath: p };
    },
    path_reveal: () => null,
  };
  window.__PELMOR_SHELL__ = {
    invoke: async (name, args) => {
      calls.push([name, args ?? {}]);
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args ?? {});
    },
    listen: async () => () => {},
  };
}

export async function rulesSkillsChecks({ browser, server, check, shots }) {
  async function openPage({ width = 1280, height = 900, scheme = 'dark', hash = '', project = true } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme, locale: 'en-US' });
    await context.addInitScript(installRulesSkillsShell);
    await context.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) => console.error(`CSPV ${e.violatedDirective} ${e.sourceFile}:${e.lineNumber} ${e.sample} ${String(e.target?.outerHTML ?? e.target).slice(0, 160)}`)));
    await context.addInitScript((s) => localStorage.setItem('pelmor-gui.theme', s), scheme);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      // Every refusal of the policy is a problem, the code editor's included.
      if (/Content Security Policy|Refused|CSPV/.test(m.text())) page.problems.push(m.text());
    });
    await page.goto(`${server.origin}/`);
    await page.getByTestId('sidebar').waitFor();
    if (project) await page.getByRole('button', { name: 'New conversation · Widget' }).click();
    if (hash) await page.evaluate((h) => (window.location.hash = h), hash);
    return { context, page };
  }
  const shot = async (page, name) => {
    if (!shots) return;
    await page.waitForTimeout(250);
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };
  const calls = (page, name) => page.evaluate((n) => window.__rsCalls.filter(([c]) => c === n).map(([, a]) => a), name);
  const done = async (context, page) => {
    assert.deepEqual(page.problems, []);
    await context.close();
  };

  await check('skills tab: listed by source, a switch persists, New skill opens my-skill, Validate flags missing front matter, a stale save asks', async () => {
    const { context, page } = await openPage({ hash: '#/plugins/skills' });
    const tab = page.getByTestId('skills-tab');
    await tab.getByRole('heading', { name: 'Your skills' }).waitFor();
    await tab.getByRole('heading', { name: 'Project skills' }).waitFor();
    await tab.getByRole('heading', { name: 'From the agent tool and plugins' }).waitFor();
    const deploy = tab.getByRole('switch', { name: 'deploy-k8s' });
    assert.equal(await deploy.getAttribute('aria-checked'), 'true');
    await deploy.focus();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__rsCalls.some(([c, a]) => c === 'extensions_set_skill' && a.name === 'deploy-k8s' && a.enabled === false));
    assert.equal(await deploy.getAttribute('aria-checked'), 'false');
    await shot(page, 'skills-tab-dark-1280');
    // The composer's "/" panel no longer offers the skill that was switched off.
    await page.getByRole('button', { name: 'New conversation · Widget' }).click();
    const input = page.locator('textarea[aria-label="Message"]');
    await input.click();
    await page.keyboard.type('/');
    const slash = page.getByRole('listbox', { name: /./ }).first();
    await slash.getByText('react-performance').first().waitFor();
    assert.equal(await slash.getByText('deploy-k8s').count(), 0);
    await page.keyboard.press('Escape');
    await input.fill('');
    await page.evaluate(() => (window.location.hash = '#/plugins/skills'));

    await tab.getByRole('button', { name: 'New skill' }).click();
    const dialog = page.getByTestId('new-skill');
    await dialog.getByRole('textbox', { name: 'Name' }).fill('My Skill');
    await dialog.getByText('Will create as /my-skill').waitFor();
    await dialog.getByRole('button', { name: 'Create' }).click();
    const editor = page.getByTestId('skill-editor');
    await editor.getByText('Edit skill · my-skill').waitFor();
    assert.deepEqual((await calls(page, 'skill_create'))[0], { name: 'my-skill', description: '', projectPath: '/home/me/widget', scope: 'user' });
    const text = editor.getByRole('textbox', { name: 'Edit SKILL.md of my-skill' });
    await text.waitFor();
    await text.fill('# No front matter here');
    await editor.getByRole('button', { name: 'Validate' }).click();
    await editor.getByText('SKILL.md must start with a YAML frontmatter block (---).', { exact: false }).first().waitFor();
    await shot(page, 'skill-editor-validate-dark-1280');

    // Another program writes the file; the save asks, and Overwrite writes the buffer.
    await text.fill('---\nname: my-skill\ndescription: Mine\n---\nBody\n');
    await page.evaluate(() => window.__rsOutsideEdit('/home/me/.dovu/skills/my-skill/SKILL.md', 'outside\n'));
    await editor.getByRole('button', { name: 'Save' }).click();
    const conflict = page.getByTestId('conflict-dialog');
    await conflict.getByText('File changed on disk').first().waitFor();
    await conflict.getByRole('button', { name: 'Overwrite' }).click();
    await editor.getByText('Saved').waitFor();
    assert.match(await page.evaluate(() => window.__rsFile('/home/me/.dovu/skills/my-skill/SKILL.md')), /^---\nname: my-skill\ndescription: Mine/);
    const writes = await calls(page, 'skill_write');
    assert.equal(writes.at(-1).expectedMtimeMs, null);
    assert.ok(typeof writes.at(-2).expectedMtimeMs === 'number');
    await done(context, page);
  });

  await check('agents tab: "code reviewer" becomes code-reviewer, a second create asks "Overwrite agent?"', async () => {
    const { context, page } = await openPage({ hash: '#/plugins/agents' });
    const tab = page.getByTestId('agents-tab');
    await tab.getByText('No custom agents yet').waitFor();
    for (const round of [1, 2]) {
      await tab.getByRole('button', { name: 'New agent' }).click();
      const dialog = page.getByTestId('new-agent');
      await dialog.getByRole('textbox', { name: 'Name' }).fill('code reviewer');
      await dialog.getByRole('button', { name: 'Create' }).click();
      if (round === 2) {
        const ask = page.getByTestId('confirm-dialog');
        await ask.getByText('Overwrite agent?').waitFor();
        await shot(page, 'agents-overwrite-dark-1280');
        await ask.getByRole('button', { name: 'Overwrite' }).click();
      }
      await tab.getByText(/Created code-reviewer at .*code-reviewer\.md/).waitFor();
    }
    const made = await calls(page, 'agents_scaffold');
    assert.deepEqual(made.map((a) => a.force), [false, false, true]);
    assert.equal(await tab.getByTestId('agent-row').count(), 1);
    await done(context, page);
  });

  await check('project rules: the menu opens the list with chips, Create AGENTS.md, an outside change asks, Reload and Overwrite work', async () => {
    const { context, page } = await openPage();
    await page.getByRole('button', { name: 'Menu for project Widget' }).click();
    await page.getByRole('menuitem', { name: 'Project rules…' }).click();
    const dialog = page.getByTestId('project-rules');
    await dialog.getByText('Project rules · Widget').waitFor();
    await dialog.getByText('2 rules').waitFor();
    await dialog.getByText('A · AGENTS.md').waitFor();
    await dialog.getByText('D · .dovu rules').waitFor();
    await dialog.getByRole('button', { name: 'Create AGENTS.md' }).click();
    await dialog.getByText('AGENTS.md already exists').waitFor();
    const text = dialog.getByRole('textbox', { name: 'Edit AGENTS.md' });
    await text.waitFor();
    await shot(page, 'project-rules-dark-1280');

    // Reload takes the disk text.
    await text.fill('# Widget rules\nMore.\n');
    await page.evaluate(() => window.__rsOutsideEdit('/home/me/widget/AGENTS.md', '# Changed by the agent\n'));
    await dialog.getByRole('button', { name: 'Save' }).click();
    let conflict = page.getByTestId('conflict-dialog');
    await conflict.getByRole('button', { name: 'Reload' }).click();
    await dialog.getByText('# Changed by the agent').waitFor();
    // Overwrite writes the buffer without the time check.
    await text.fill('# Changed by the agent\nMine.\n');
    await text.focus();
    await page.evaluate(() => window.__rsOutsideEdit('/home/me/widget/AGENTS.md', '# Again\n'));
    await page.keyboard.press('Control+s');
    conflict = page.getByTestId('conflict-dialog');
    await conflict.getByRole('button', { name: 'Overwrite' }).click();
    await dialog.getByText('Rule saved').waitFor();
    assert.equal(await page.evaluate(() => window.__rsFile('/home/me/widget/AGENTS.md')), '# Changed by the agent\nMine.\n');
    assert.equal((await calls(page, 'fs_write_file')).at(-1).expectedMtimeMs, null);
    await done(context, page);
  });

  await check('side workbench skills: a React performance prompt ranks react-performance first; a click inserts it', async () => {
    const { context, page } = await openPage();
    const input = page.locator('textarea[aria-label="Message"]');
    await input.click();
    await page.keyboard.type('Please make React re-render performance faster');
    await page.getByRole('button', { name: 'Show/hide sidebar' }).click();
    const side = page.getByTestId('side-skills');
    await side.getByText('Matched for your prompt').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="side-skill"] .side-skill__name')?.textContent === 'react-performance');
    await shot(page, 'side-skills-dark-1280');
    await side.getByTestId('side-skill').first().click();
    await page.waitForFunction(() => [...document.querySelectorAll('textarea, [contenteditable="true"]')].some((e) => (e.value ?? e.textContent ?? '').includes('react-performance')));
    await done(context, page);
  });

  await check('rules and skills screens: light and phone layouts, axe', async () => {
    for (const [scheme, width] of [['light', 1280], ['dark', 390], ['light', 390]]) {
      const { context, page } = await openPage({ scheme, width, height: 860, hash: '#/plugins/skills', project: width !== 390 });
      await page.getByTestId('skills-tab').getByRole('heading', { name: 'Your skills' }).waitFor();
      if (width === 390 && (await page.getByTestId('sidebar').isVisible())) await page.getByRole('button', { name: /sidebar/i }).first().click().catch(() => {});
      if (width !== 390) assert.deepEqual(await axeProblems(page, { include: '.ext-skills' }), [], `${scheme} ${width}px`);
      await shot(page, `skills-tab-${scheme}-${width}`);
      await page.evaluate(() => (window.location.hash = '#/plugins/agents'));
      await page.getByTestId('agents-tab').waitFor();
      if (width !== 390) assert.deepEqual(await axeProblems(page, { include: '.ext-agents' }), [], `${scheme} ${width}px agents`);
      await done(context, page);
    }
  });
}
