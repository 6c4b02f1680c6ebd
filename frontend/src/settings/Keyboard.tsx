// Keyboard: the shortcut table with the user's remaps, recorded by pressing a chord.
import { useEffect, useState } from 'react';
import { platformOf } from '../app/logic';
import { canonicalChord, chordFromEvent, chordLabel, effectiveChord, listConflicts, readRemaps, resetRemaps, resolveConflicts, setRemap, shortcutGroups, shortcutTable } from '../prefs/shortcuts';
import { Card, Note, Row, Switch, usePref, useSettingsModel } from './kit';

export function KeyboardSection() {
  const { t, confirm } = useSettingsModel();
  const platform = platformOf(navigator.userAgent);
  // The stored remaps are read through the shortcut module; this follows their changes.
  const [remapsRaw] = usePref<Record<string, string>>('pelmor.shortcutRemap');
  const [, setTick] = useState(0);
  const [crossScope, setCrossScope] = usePref<boolean>('pelmor.shortcutIgnoreCrossScopeConflicts');
  const [recording, setRecording] = useState<string | null>(null);
  const [clash, setClash] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  void remapsRaw;
  const remaps = readRemaps();
  const conflicts = listConflicts(remaps, crossScope);
  const customCount = Object.keys(remaps).length;
  const refresh = () => setTick((n) => n + 1);

  // While recording, key presses go to the recorder before any shortcut of the page.
  useEffect(() => {
    if (!recording) return;
    const press = (e: KeyboardEvent) => {
      if (e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') {
        setRecording(null);
        setClash(null);
        return;
      }
      const chord = chordFromEvent(e);
      if (!chord) return;
      const row = shortcutTable.find((r) => r.id === recording)!;
      const other = shortcutTable.find(
        (r) => r.id !== recording && canonicalChord(effectiveChord(r.id, remaps)) === chord && (!crossScope || r.scope === row.scope),
      );
      if (other) {
        setClash(t('settings.keys.clash', { action: t(other.textKey) }));
        return;
      }
      setRemap(recording, chord);
      refresh();
      setRecording(null);
      setClash(null);
    };
    window.addEventListener('keydown', press, { capture: true });
    return () => window.removeEventListener('keydown', press, { capture: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recording, crossScope]);

  const q = filter.trim().toLowerCase();
  const rows = shortcutTable.filter((r) => !q || t(r.textKey).toLowerCase().includes(q) || chordLabel(effectiveChord(r.id, remaps), platform).toLowerCase().includes(q));
  return (
    <Card>
      <Row name="table" stacked>
        {(id) => (
          <div className="settings-stack" role="group" aria-labelledby={id}>
            <Note tone="muted">{t('settings.keys.lead')}</Note>
            <div className="settings-inline">
              <span id="keys-cross">{t('settings.keys.crossScope')}</span>
              <Switch checked={crossScope} onChange={setCrossScope} labelledBy="keys-cross" />
              <input
                type="search"
                className="settings-input"
                placeholder={t('settings.keys.filter')}
                aria-label={t('settings.keys.filter')}
                disabled={!!recording}
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
              <button
                type="button"
                className="button"
                disabled={customCount === 0}
                onClick={() =>
                  confirm({
                    title: t('settings.keys.resetAllTitle'),
                    message: t('settings.keys.resetAllMessage', { n: customCount }),
                    confirmLabel: t('settings.keys.resetAll'),
                    danger: true,
                    onConfirm: () => {
                      resetRemaps();
                      refresh();
                    },
                  })
                }
              >
                {t('settings.keys.resetAll')} ({customCount})
              </button>
            </div>
            {conflicts.length ? (
              <div className="settings-stack" role="status">
                <strong>{t('settings.keys.conflicts')}</strong>
                {conflicts.map((c) => (
                  <Note key={c.chord} tone="warn">
                    {chordLabel(c.chord, platform)}: {c.ids.map((x) => t(shortcutTable.find((r) => r.id === x)!.textKey)).join(', ')}
                  </Note>
                ))}
                <div>
                  <button
                    type="button"
                    className="button"
                    disabled={!conflicts.some((c) => c.ids.some((x) => remaps[x]))}
                    onClick={() => {
                      resolveConflicts(conflicts);
                      refresh();
                    }}
                  >
                    {t('settings.keys.resetConflicts')}
                  </button>
                </div>
              </div>
            ) : null}
            {clash ? (
              <Note tone="warn">
                <span role="alert">{clash}</span>
              </Note>
            ) : null}
            {rows.length === 0 ? <Note tone="muted">{t('settings.keys.noMatch')}</Note> : null}
            {shortcutGroups.map((g) => {
              const list = rows.filter((r) => r.group === g);
              if (!list.length) return null;
              return (
                <table key={g} className="settings-table">
                  <caption>{t(`shortcuts.group.${g}`)}</caption>
                  <thead>
                    <tr>
                      <th scope="col">{t('settings.keys.action')}</th>
                      <th scope="col">{t('settings.keys.scope')}</th>
                      <th scope="col">{t('settings.keys.chord')}</th>
                      <th scope="col">{t('settings.keys.edit')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {list.map((r) => (
                      <tr key={r.id}>
                        <td>{t(r.textKey)}</td>
                        <td>{t(r.scope === 'global' ? 'settings.keys.global' : 'settings.keys.chat')}</td>
                        <td>
                          <kbd>{recording === r.id ? t('settings.keys.pressChord') : chordLabel(effectiveChord(r.id, remaps), platform)}</kbd>
                        </td>
                        <td className="settings-inline">
                          {r.remappable ? (
                            <>
                              <button
                                type="button"
                                className="button"
                                aria-label={`${recording === r.id ? t('settings.keys.cancel') : t('settings.keys.record')} · ${t(r.textKey)}`}
                                onClick={() => {
                                  setClash(null);
                                  setRecording(recording === r.id ? null : r.id);
                                }}
                              >
                                {recording === r.id ? t('settings.keys.cancel') : t('settings.keys.record')}
                              </button>
                              <button
                                type="button"
                                className="button"
                                aria-label={`${t('settings.keys.reset')} · ${t(r.textKey)}`}
                                disabled={!remaps[r.id]}
                                onClick={() => {
                                  setRemap(r.id, null);
                                  refresh();
                                }}
                              >
                                {t('settings.keys.reset')}
                              </button>
                            </>
                          ) : (
                            <span className="settings-row__desc">{r.id === 'send' ? t('settings.keys.composerPref') : t('settings.keys.fixed')}</span>
                          )}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              );
            })}
          </div>
        )}
      </Row>
    </Card>
  );
}
