// About: the application and the agent tool it drives.
import AppUpdateRow from './AppUpdateRow';
import CliUpdateRow from './CliUpdateRow';
import { Card, Note, Row, Unavailable, useSettingsModel } from './kit';

export function AboutSection() {
  const { t, tool, onTutorial } = useSettingsModel();
  return (
    <Card>
      <Row name="app" stacked>
        {() => <AppUpdateRow />}
      </Row>
      <Row name="cli" stacked hint={tool.found ? `${tool.path ?? ''}` : t('settings.cli.missing')}>
        {() => (
          <div className="settings-stack">
            {tool.version ? <Note>{t('settings.about.version', { version: tool.version })}</Note> : null}
            <CliUpdateRow cliFound={tool.found} compact />
          </div>
        )}
      </Row>
      <Row name="tutorial">
        {(labelId) =>
          onTutorial ? (
            <button type="button" className="button" aria-describedby={labelId} onClick={onTutorial}>
              {t('chunk.ProductTutorial')}
            </button>
          ) : (
            <Unavailable />
          )
        }
      </Row>
    </Card>
  );
}
