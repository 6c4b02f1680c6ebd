// About: the application and the agent tool it drives.
import { Card, Note, Row, Unavailable, useSettingsModel } from './kit';

export function AboutSection() {
  const { t, tool, slots } = useSettingsModel();
  return (
    <Card>
      <Row name="app" stacked>
        {() => <Unavailable />}
      </Row>
      <Row name="cli" stacked hint={tool.found ? `${tool.path ?? ''}` : t('settings.cli.missing')}>
        {() => (
          <div className="settings-stack">
            {tool.version ? <Note>{t('settings.about.version', { version: tool.version })}</Note> : null}
            {slots?.cliUpdate ?? <Unavailable />}
          </div>
        )}
      </Row>
      <Row name="tutorial">{() => <Unavailable />}</Row>
    </Card>
  );
}
