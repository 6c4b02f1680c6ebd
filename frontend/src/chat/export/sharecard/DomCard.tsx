// The full-transcript share card drawn from real page markup (the chat's own Markdown
// renderer), turned into a PNG by html-to-image. Loaded only when a full card is asked for.
import { toBlob } from 'html-to-image';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import type { CSSProperties } from 'react';
import { TextsProvider } from '../../../app/context';
import { MarkdownText } from '../../view/Markdown';
import { monoStack, sansStack, skinOf, type ShareCardModel, type Skin } from './cards';
import './sharecard.css';

const imageExt = /\.(png|jpe?g|gif|webp|bmp|svg|avif)$/i;

function LogoTile({ skin, logo, size }: { skin: Skin; logo: string | null; size: number }) {
  if (logo) return <img className="share-card__logo" src={logo} alt="" width={size} height={size} style={{ borderRadius: skin.radiusSm }} />;
  return (
    <span className="share-card__logo share-card__logo--tile" aria-hidden="true" style={{ width: size, height: size, borderRadius: skin.radiusSm, background: `linear-gradient(135deg, ${skin.logo0}, ${skin.logo1})`, fontSize: size * 0.45 }}>
      D
    </span>
  );
}

export function ShareCardDom({ model, skin }: { model: ShareCardModel; skin: Skin }) {
  const label = skin.typeFace === 'mono' ? monoStack : sansStack;
  const vars = {
    '--text': skin.text,
    '--text-muted': skin.muted,
    '--border': skin.border,
    '--accent': skin.accent,
    '--bg-sunken': skin.footerBg,
    '--bg-raised': skin.surface,
    width: model.widthPx,
    background: `linear-gradient(180deg, ${skin.bg0}, ${skin.bg1})`,
    color: skin.text,
    border: `1px solid ${skin.borderStrong}`,
    borderRadius: skin.radius,
    fontFamily: sansStack,
  } as CSSProperties;
  return (
    <article className="share-card" style={vars} data-share-card-root="">
      <header className="share-card__head" style={{ background: skin.footerBg, borderBottom: `1px solid ${skin.border}` }}>
        <LogoTile skin={skin} logo={model.logoDataUrl} size={34} />
        <div className="share-card__titles">
          <div className="share-card__title">{model.title}</div>
          <div className="share-card__meta" style={{ color: skin.muted, fontFamily: label }}>
            {[model.projectName, model.exportedAt.slice(0, 19).replace('T', ' ')].filter(Boolean).join(' · ')}
          </div>
        </div>
      </header>
      {model.truncatedCount > 0 ? (
        <p className="share-card__omitted" style={{ color: skin.muted, fontFamily: label }}>
          +{model.truncatedCount} earlier messages omitted
        </p>
      ) : null}
      {model.messages.map((m, i) => {
        const images = m.attachments.filter((a) => !a.isDir && imageExt.test(a.path));
        const others = m.attachments.filter((a) => !images.includes(a));
        const role = m.role === 'user' ? 'You' : m.role === 'assistant' ? 'Pelmor' : m.role === 'tool' ? 'Tool' : m.role;
        return (
          <section
            key={i}
            className="share-card__msg"
            style={{ marginLeft: m.role === 'user' ? 50 : 22, background: m.role === 'user' ? skin.surfaceUser : skin.surface, border: `1px solid ${skin.border}`, borderRadius: skin.radiusSm }}
          >
            <div className="share-card__role" style={{ color: skin.muted, fontFamily: label, textTransform: skin.typeFace === 'mono' ? 'none' : 'uppercase' }}>
              {role}
            </div>
            {model.includeThoughts && m.thought ? (
              <div className="share-card__thought" style={{ borderColor: skin.border, color: skin.muted }}>
                <strong>Thinking</strong>
                <div>{m.thought}</div>
              </div>
            ) : null}
            {m.content ? <MarkdownText text={m.content} streaming={false} /> : null}
            {images.map((a) => (
              <img key={a.path} className="share-card__image" src={m.imagePathMap[a.path] ?? a.path} alt={a.name} />
            ))}
            {others.length ? (
              <div className="share-card__chips">
                {others.map((a) => (
                  <span key={a.path} className="share-card__chip" style={{ borderColor: skin.border }}>
                    {a.name}
                  </span>
                ))}
              </div>
            ) : null}
          </section>
        );
      })}
      <footer className="share-card__foot" style={{ color: skin.faint, fontFamily: label }}>
        {model.footerText}
      </footer>
    </article>
  );
}

const frames = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const loaded = (img: HTMLImageElement) => img.complete && img.naturalWidth > 0;

function waitImage(img: HTMLImageElement, ms: number): Promise<void> {
  if (img.complete) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => resolve();
    img.addEventListener('load', done, { once: true });
    img.addEventListener('error', done, { once: true });
    setTimeout(done, Math.min(15000, Math.max(800, ms)));
  });
}

async function settleImages(root: HTMLElement, budget: number): Promise<void> {
  const deadline = Date.now() + budget;
  let emptyLooks = 0;
  while (Date.now() < deadline) {
    const imgs = [...root.querySelectorAll('img')];
    if (!imgs.length) {
      if (++emptyLooks >= 3) return;
      await sleep(80);
      continue;
    }
    await Promise.all(imgs.map((img) => waitImage(img, deadline - Date.now())));
    if (imgs.every((i) => i.complete)) {
      await frames();
      await sleep(50);
      if (imgs.every((i) => i.complete)) return;
    }
    await sleep(80);
  }
}

// Remote or file images become data URLs so the renderer never has to fetch them again.
async function inlineImages(root: HTMLElement): Promise<void> {
  for (const img of [...root.querySelectorAll('img')]) {
    if (img.src.startsWith('data:') || !loaded(img)) continue;
    let data = '';
    try {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext('2d')?.drawImage(img, 0, 0);
      const png = /\.png($|\?)|image\/png/i.test(img.src) || img.naturalWidth * img.naturalHeight < 400 * 400;
      data = png ? c.toDataURL('image/png') : c.toDataURL('image/jpeg', 0.92);
    } catch {
      data = '';
    }
    if (data.length <= 32) {
      try {
        const blob = await (await fetch(img.src)).blob();
        data = await new Promise<string>((res, rej) => {
          const r = new FileReader();
          r.onload = () => res(String(r.result));
          r.onerror = () => rej(r.error);
          r.readAsDataURL(blob);
        });
      } catch {
        continue;
      }
    }
    img.src = data;
    await waitImage(img, 5000);
  }
}

export async function rasterizeShareCardDomPng(model: ShareCardModel, opts: { pixelRatio?: number; skinId?: string } = {}): Promise<Blob> {
  const skin = skinOf(opts.skinId);
  const host = document.createElement('div');
  Object.assign(host.style, { position: 'fixed', left: '-10000px', top: '0', width: `${model.widthPx}px`, opacity: '1', pointerEvents: 'none' });
  host.setAttribute('aria-hidden', 'true');
  document.body.appendChild(host);
  const root = createRoot(host);
  try {
    flushSync(() =>
      root.render(
        <TextsProvider>
          <ShareCardDom model={model} skin={skin} />
        </TextsProvider>,
      ),
    );
    const layout = (async () => {
      await frames();
      await sleep(50);
      const card = host.querySelector<HTMLElement>('[data-share-card-root]');
      if (!card) throw new Error('share card root missing');
      await settleImages(card, 20000);
      return card;
    })();
    const card = await Promise.race([layout, sleep(25000).then(() => Promise.reject(new Error('share card DOM layout timeout')))]);
    await settleImages(card, 15000);
    await inlineImages(card);
    await settleImages(card, 8000);
    await frames();
    await sleep(40);
    const blob = await toBlob(card, {
      pixelRatio: opts.pixelRatio ?? 2,
      cacheBust: true,
      backgroundColor: skin.bg0,
      width: model.widthPx,
      height: card.scrollHeight,
      style: { transform: 'none', opacity: '1' },
    });
    if (!blob || blob.size < 256) throw Object.assign(new Error('html-to-image produced empty/small blob'), { code: 'blob_small' });
    return blob;
  } finally {
    root.unmount();
    host.remove();
  }
}
