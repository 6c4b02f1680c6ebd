import { describe, expect, it } from 'vitest';
import { AppUpdater, RELEASE_PAGE, type UpdaterHost } from './updater';

// A program that answers the update commands from a table; a function answer runs per call.
function host(answers: Record<string, unknown>, desktop = true) {
  const calls: string[] = [];
  const logs: string[] = [];
  const h: UpdaterHost = {
    desktop: () => desktop,
    call: async <T,>(name: string) => {
      calls.push(name);
      const answer = answers[name];
      const value = typeof answer === 'function' ? await (answer as () => unknown)() : answer;
      if (value instanceof Error) throw value;
      return value as T;
    },
    log: (text) => logs.push(text),
  };
  return { h, calls, logs };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('application update checker', () => {
  it('takes the release check when the shell updater is off', async () => {
    const { h, calls } = host({
      updater_status: { channel: 'cdn_manual', pluginEnabled: false, platformSupported: true, endpoint: 'e' },
      is_updater_plugin_enabled: false,
      app_check_update: { updateAvailable: true, latestVersion: '9.0.0', htmlUrl: '', downloadUrl: 'https://d/x', assetNames: ['x'] },
    });
    const updater = new AppUpdater(h);
    updater.start();
    await flush();
    await flush();
    expect(updater.status).toEqual({ state: 'manual-required', version: '9.0.0', releaseUrl: RELEASE_PAGE, downloadUrl: 'https://d/x', assetNames: ['x'] });
    expect(updater.channelInfo.channel).toBe('cdn_manual');
    expect(calls).not.toContain('plugin:updater|check');
    updater.stop();
  });

  it('leaves a silent background check unseen and shows a foreground one', async () => {
    const { h } = host({ is_updater_plugin_enabled: false, updater_status: {}, app_check_update: { updateAvailable: false, currentVersion: '1.0.0' } });
    const updater = new AppUpdater(h);
    updater.start();
    await flush();
    await flush();
    expect(updater.status).toEqual({ state: 'idle' });
    await updater.check(true);
    expect(updater.status).toEqual({ state: 'up-to-date', version: '1.0.0' });
    updater.stop();
  });

  it('runs one check for two quick presses and skips background checks while busy', async () => {
    let release: (v: unknown) => void = () => {};
    let checks = 0;
    const { h } = host({
      is_updater_plugin_enabled: false,
      updater_status: {},
      app_check_update: () => {
        checks++;
        return new Promise((resolve) => (release = resolve));
      },
    });
    const updater = new AppUpdater(h);
    (updater as unknown as { mounted: boolean }).mounted = true;
    const first = updater.check(true);
    await flush();
    await updater.check(true);
    expect(updater.status.state).toBe('checking');
    release({ updateAvailable: true, latestVersion: '2.0.0' });
    await first;
    expect(checks).toBe(1);
    expect(updater.status.state).toBe('manual-required');
    await updater.check(false);
    expect(checks).toBe(1);
  });

  it('falls back without an error when the shell refuses its updater', async () => {
    const { h, logs } = host({
      is_updater_plugin_enabled: true,
      'plugin:updater|check': new Error('updater.check not allowed by capability'),
      app_check_update: { updateAvailable: false, currentVersion: '1.0.0' },
    });
    const updater = new AppUpdater(h);
    (updater as unknown as { mounted: boolean }).mounted = true;
    await updater.check(true);
    expect(updater.status).toEqual({ state: 'up-to-date', version: '1.0.0' });
    expect(logs[0]).toMatch(/^updater unavailable, falling back to GitHub: /);
  });

  it('refuses to install before the download is ready, and outside the desktop', async () => {
    const { h } = host({ is_updater_plugin_enabled: true, 'plugin:updater|check': { rid: 1, version: '3.0.0' }, is_auto_update_supported: true, 'plugin:updater|download': () => new Promise(() => {}) });
    const updater = new AppUpdater(h);
    (updater as unknown as { mounted: boolean }).mounted = true;
    await updater.check(true);
    expect(updater.status).toEqual({ state: 'downloading', version: '3.0.0' });
    await updater.installAndRelaunch();
    expect(updater.status).toEqual({ state: 'error', message: 'Update is not ready to install yet' });

    const outside = new AppUpdater(host({}, false).h);
    (outside as unknown as { mounted: boolean }).mounted = true;
    await outside.check(true);
    expect(outside.status).toEqual({ state: 'error', message: 'Updates are only available in the desktop app' });
  });
});
