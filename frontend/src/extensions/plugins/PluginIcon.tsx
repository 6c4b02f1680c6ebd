// A plugin's picture: a catalogue picture over https, or its logo file through the local media
// server's token-checked address (the host found the file inside the plugin's folder); the glyph
// when there is none or it fails to load.
import { useEffect, useState } from 'react';
import { mediaEndpoint, serverUrl } from '../../chat/view/media/url';
import { pluginGlyph } from './catalog';

export function usePluginIconUrl(iconUrl: string | undefined, logoPath: string | undefined): string | null {
  const [url, setUrl] = useState<string | null>(iconUrl ?? null);
  useEffect(() => {
    let live = true;
    if (iconUrl) setUrl(iconUrl);
    else if (logoPath && /^(\/|[A-Za-z]:[\\/])/.test(logoPath))
      void mediaEndpoint().then((endpoint) => {
        if (live) setUrl(endpoint ? serverUrl(endpoint, logoPath) : null);
      });
    else setUrl(null);
    return () => {
      live = false;
    };
  }, [iconUrl, logoPath]);
  return url;
}

export function PluginIcon({ name, iconUrl, logoPath, small = false }: { name: string; iconUrl?: string; logoPath?: string; small?: boolean }) {
  const url = usePluginIconUrl(iconUrl, logoPath);
  const [failed, setFailed] = useState<string | null>(null);
  const className = `ext-card__glyph${small ? ' ext-card__glyph--small' : ''}`;
  if (url && failed !== url)
    return <img className={`${className} ext-card__icon`} src={url} alt="" aria-hidden="true" loading="lazy" onError={() => setFailed(url)} data-testid="plugin-icon" />;
  return (
    <span className={className} aria-hidden="true">
      {pluginGlyph(name)}
    </span>
  );
}
