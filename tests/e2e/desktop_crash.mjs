#!/usr/bin/env node
// A crash in the real desktop window leaves its record: the program (WebKitGTK under Xvfb,
// started by WebKitWebDriver, its page running) is made to crash on purpose, once by a stack
// overflow on a worker thread and once by a bad write on the GTK thread, and each time the
// PANIC record is in panic.log and in the day's application log, its backtrace naming the
// function that crashed. The web view's JavaScript engine installs signal handlers of its own;
// the shell must take them back.
// Usage: desktop_crash.mjs <path to pelmor-gui>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, appPid, appRunning, passStartupGate, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const harness = new Harness(program);

const localDate = () => {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
};

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};

// `frame`: a function of the crashing code, local to its file, that the backtrace must name (the
// program exports no symbols: the name comes from its own symbol table).
async function crashOnce(kind, thread, frame) {
  // The sanitizer leaves the fatal signals and the signal stacks to the program: its own
  // handler is what is under test.
  const env = harness.env({
    PELMOR_GUI_ACP: 'mock',
    PELMOR_GUI_HOME: path.join(harness.root, kind, 'app'),
    PELMOR_GUI_TEST_CRASH: kind,
    ASAN_OPTIONS: 'handle_segv=0:handle_sigbus=0:handle_abort=0:use_sigaltstack=0:detect_leaks=0',
  });
  await harness.startDisplay(env);
  const token = `c${process.pid}${kind}`;
  const driver = await harness.launch(env, token, [], { setupWizardCompleted: true });
  // The page runs and talks to the program before the crash, as it does in use.
  await passStartupGate(driver);
  const pid = appPid(token);
  assert.ok(pid, 'the program runs');
  process.kill(pid, 'SIGUSR2');
  await until(`the program ended by the ${kind}`, async () => !appRunning(token), 60000);

  const logs = path.join(appHome(env), 'logs');
  const header = new RegExp(`PANIC thread=${thread} at <unknown>: fatal signal SIGSEGV \\(11\\)`);
  const panicLog = read(path.join(logs, 'panic.log'));
  assert.match(panicLog, header, `${kind}: panic.log holds the record`);
  assert.match(read(path.join(logs, `app.log.${localDate()}`)), header, `${kind}: the day's log holds the record`);
  const frameLine = new RegExp(`^  \\d+: \\S*pelmor-gui\\([^)]*${frame}[^)]*\\) \\[0x[0-9a-f]+\\]`, 'm');
  assert.match(panicLog, frameLine, `${kind}: the backtrace names ${frame}:\n${panicLog}`);
  console.log(`desktop crash (${kind}): recorded`);
}

async function main() {
  await crashOnce('overflow', '\\S+', 'crash_by_recursion');
  await crashOnce('fault', 'main', 'install_test_crash');
  console.log('desktop crash: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 200000 ms')), 200000));
try {
  await Promise.race([main(), timer]);
  harness.cleanup();
  process.exit(0);
} catch (error) {
  console.error(error);
  await harness.dump();
  harness.cleanup();
  process.exit(1);
}
