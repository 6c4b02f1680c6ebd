// The "Pull requests" card: the active project's open pull requests through the GitHub CLI;
// a row expands to its CI checks and recent comments. Titles, bodies and comments are other
// people's text and are shown as text only.
import '../texts/sections/git';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTexts } from '../app/context';
import { isDesktopHost } from '../client/host';
import { gitPrChecks, gitPrComments, gitPrList, openExternalUrl } from '../generated/commands';
import { useWorkspace } from '../chat/seam/live';
import { useStore } from '../chat/seam/store';
import { prHubHighlight } from './entry';
import { checksBadge, classifyReason, mergeKey, readChecks, readComments, readPrs, reviewStateKey, summariseChecks, webLink, type PrCheck, type PrComment, type PullRequest } from './prHub';
import { cleanReason, prHubPlace } from './worktreeRules';
import './worktrees.css';
import './prHub.css';

type Listing = { kind: 'loading' } | { kind: 'ok'; prs: PullRequest[] } | { kind: 'unavailable'; title: string; hint: string } | { kind: 'error'; text: string };

type Loaded<T> = { kind: 'loading' } | { kind: 'ok'; items: T[]; url: string } | { kind: 'failed'; text: string };

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const replyOf = (r: unknown) => (r && typeof r === 'object' ? (r as Record<string, unknown>) : {});

export function PrHubCard() {
  const { t } = useTexts();
  const projectPath = useWorkspace((s) => s.projects.find((p) => p.id === s.currentProjectId)?.path ?? null) as string | null;
  const highlight = useStore(prHubHighlight);
  const [listing, setListing] = useState<Listing>({ kind: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(new Set());
  const [checks, setChecks] = useState<Record<number, Loaded<PrCheck>>>({});
  const [comments, setComments] = useState<Record<number, Loaded<PrComment>>>({});
  const seq = useRef(0);
  const requested = useRef(new Set<number>());
  const generation = useRef(0);
  const desktop = isDesktopHost();

  const load = useCallback(async () => {
    if (!projectPath || !desktop) return;
    const n = ++seq.current;
    setRefreshing(true);
    try {
      const r = replyOf(await gitPrList({ projectPath, limit: 30, state: 'open' }));
      if (n !== seq.current) return;
      if (r.available !== true || r.ghFound === false) {
        const reason = typeof r.reason === 'string' ? r.reason : '';
        const kind = classifyReason(reason, r.ghFound as boolean | undefined);
        const shown = cleanReason(reason.trim());
        if (kind === 'git') setListing({ kind: 'unavailable', title: t('prHub.gitMissing'), hint: t('prHub.gitMissingHint') });
        else if (kind === 'repo') setListing({ kind: 'unavailable', title: t('prHub.notRepo'), hint: t('prHub.notRepoHint') });
        else if (kind === 'gh') setListing({ kind: 'unavailable', title: t('prHub.ghMissing'), hint: t('prHub.ghMissingHint') });
        else setListing({ kind: 'unavailable', title: t('prHub.listFailed'), hint: shown || t('prHub.listFailedHint') });
      } else setListing({ kind: 'ok', prs: readPrs(r) });
    } catch (e) {
      if (n === seq.current) setListing({ kind: 'error', text: cleanReason(errText(e)) });
    } finally {
      if (n === seq.current) setRefreshing(false);
    }
  }, [projectPath, desktop, t]);

  // A new project forgets every expanded row and what was loaded for it.
  useEffect(() => {
    requested.current = new Set();
    generation.current++;
    setExpanded(new Set());
    setChecks({});
    setComments({});
    setListing({ kind: 'loading' });
    void load();
  }, [load]);

  // Each row's checks and comments load once, on its first expansion.
  const loadDetails = useCallback(
    (number: number) => {
      if (!projectPath || requested.current.has(number)) return;
      requested.current.add(number);
      const n = generation.current;
      const failed = (fallback: string) => (e: unknown) => ({ kind: 'failed' as const, text: cleanReason(errText(e)) || fallback });
      setChecks((x) => ({ ...x, [number]: { kind: 'loading' } }));
      setComments((x) => ({ ...x, [number]: { kind: 'loading' } }));
      void gitPrChecks({ projectPath, number })
        .then((r): Loaded<PrCheck> => {
          const v = replyOf(r);
          return v.available === true ? { kind: 'ok', items: readChecks(v.checks), url: '' } : { kind: 'failed', text: cleanReason(String(v.reason || '')) || t('prHub.checksFailed') };
        }, failed(t('prHub.checksFailed')))
        .then((loaded) => n === generation.current && setChecks((x) => ({ ...x, [number]: loaded })));
      void gitPrComments({ projectPath, number })
        .then((r): Loaded<PrComment> => {
          const v = replyOf(r);
          return v.available === true
            ? { kind: 'ok', items: readComments(v.comments), url: typeof v.url === 'string' ? v.url : '' }
            : { kind: 'failed', text: cleanReason(String(v.reason || '')) || t('prHub.commentsFailed') };
        }, failed(t('prHub.commentsFailed')))
        .then((loaded) => n === generation.current && setComments((x) => ({ ...x, [number]: loaded })));
    },
    [projectPath, t],
  );

  const toggle = (number: number) => {
    const opening = !expanded.has(number);
    setExpanded((s) => {
      const next = new Set(s);
      if (opening) next.add(number);
      else next.delete(number);
      return next;
    });
    if (opening) loadDetails(number);
  };

  // A number handed over from a link marks its row, opens it and brings it into view.
  useEffect(() => {
    if (!highlight || listing.kind !== 'ok' || !listing.prs.some((p) => p.number === highlight)) return;
    setExpanded((s) => new Set(s).add(highlight));
    loadDetails(highlight);
    const timer = setTimeout(() => document.getElementById(`pr-row-${highlight}`)?.scrollIntoView({ block: 'nearest' }), 80);
    return () => clearTimeout(timer);
  }, [highlight, listing, loadDetails]);

  const open = (url: string) => {
    const link = webLink(url);
    if (link) void openExternalUrl({ url: link }).catch(() => {});
  };

  let body;
  if (!projectPath)
    body = (
      <div className="pr-hub__state">
        <strong>{t('prHub.noProject')}</strong>
        <p>{t('prHub.noProjectHint')}</p>
      </div>
    );
  else if (!desktop) body = <p className="pr-hub__state">{t('prHub.desktopOnly')}</p>;
  else if (listing.kind === 'loading') body = <p className="pr-hub__state">{t('prHub.loading')}</p>;
  else if (listing.kind === 'error')
    body = (
      <div className="pr-hub__state" role="alert">
        <strong>{t('prHub.error')}</strong>
        <p>{listing.text}</p>
      </div>
    );
  else if (listing.kind === 'unavailable')
    body = (
      <div className="pr-hub__state" role="note">
        <strong>{listing.title}</strong>
        <p>{listing.hint}</p>
      </div>
    );
  else if (!listing.prs.length)
    body = (
      <div className="pr-hub__state">
        <strong>{t('prHub.none')}</strong>
        <p>{t('prHub.noneHint')}</p>
      </div>
    );
  else
    body = (
      <ul className="pr-hub__list">
        {listing.prs.map((pr) => (
          <PrRow key={pr.number} pr={pr} marked={pr.number === highlight} expanded={expanded.has(pr.number)} onToggle={() => toggle(pr.number)} checks={checks[pr.number]} comments={comments[pr.number]} open={open} />
        ))}
      </ul>
    );

  return (
    <section className="settings-card pr-hub" id={prHubPlace.anchor} aria-labelledby="pr-hub-title">
      <div className="pr-hub__head">
        <h3 className="settings-card__title" id="pr-hub-title">
          {t('prHub.title')}
        </h3>
        {listing.kind === 'ok' ? <span className="pr-hub__count">{t('prHub.open', { n: listing.prs.length })}</span> : null}
        <button type="button" className="button" disabled={!projectPath || !desktop || refreshing} onClick={() => void load()}>
          {refreshing ? t('prHub.refreshing') : t('prHub.refresh')}
        </button>
      </div>
      <p className="settings-note settings-note--muted">{t('prHub.lead')}</p>
      {body}
    </section>
  );
}

function PrRow(props: { pr: PullRequest; marked: boolean; expanded: boolean; onToggle: () => void; checks?: Loaded<PrCheck>; comments?: Loaded<PrComment>; open: (url: string) => void }) {
  const { t } = useTexts();
  const { pr } = props;
  const summary = props.checks?.kind === 'ok' ? summariseChecks(props.checks.items) : pr.checks;
  const merge = mergeKey(pr.mergeable);
  const detailsId = `pr-details-${pr.number}`;
  return (
    <li className={`pr-row ${props.marked ? 'pr-row--marked' : ''}`} id={`pr-row-${pr.number}`}>
      <div className="pr-row__line">
        <button type="button" className="pr-row__toggle" aria-expanded={props.expanded} aria-controls={detailsId} aria-label={props.expanded ? t('prHub.collapse') : t('prHub.expand')} title={props.expanded ? t('prHub.collapse') : t('prHub.expand')} onClick={props.onToggle}>
          {props.expanded ? '▾' : '▸'}
        </button>
        <span className="pr-row__number">#{pr.number}</span>
        <span className="pr-row__title">{pr.title || t('prHub.noTitle')}</span>
        {pr.draft ? <span className="pr-badge">{t('prHub.draft')}</span> : null}
        {merge ? <span className={`pr-badge pr-badge--${merge}`}>{t(merge === 'mergeable' ? 'prHub.mergeable' : merge === 'conflicts' ? 'prHub.conflicts' : 'prHub.mergeUnknown')}</span> : null}
        <span className={`pr-badge pr-badge--checks-${summary?.overall ?? 'none'}`}>{checksBadge(summary ?? summariseChecks([]), t('prHub.noChecks'))}</span>
        {webLink(pr.url) ? (
          <button type="button" className="button pr-row__open" aria-label={t('prHub.openPrLabel', { number: pr.number })} onClick={() => props.open(pr.url)}>
            {t('prHub.openPr')}
          </button>
        ) : null}
      </div>
      <div className="pr-row__meta">
        {pr.author ? <span>{t('prHub.by', { name: pr.author })}</span> : null}
        {pr.head ? <span className="pr-row__branch">{pr.base ? `${pr.head} → ${pr.base}` : pr.head}</span> : null}
      </div>
      {props.expanded ? (
        <div className="pr-row__details" id={detailsId}>
          <h4>{t('prHub.checks')}</h4>
          <Checks loaded={props.checks} open={props.open} />
          <div className="pr-row__sub">
            <h4>{t('prHub.comments')}</h4>
            {props.comments?.kind === 'ok' && webLink(props.comments.url || pr.url) ? (
              <button type="button" className="link-button" onClick={() => props.open(props.comments?.kind === 'ok' ? props.comments.url || pr.url : pr.url)}>
                {t('prHub.openConversation')}
              </button>
            ) : null}
          </div>
          <Comments loaded={props.comments} fallbackUrl={pr.url} open={props.open} />
        </div>
      ) : null}
    </li>
  );
}

function Checks({ loaded, open }: { loaded?: Loaded<PrCheck>; open: (url: string) => void }) {
  const { t } = useTexts();
  if (!loaded || loaded.kind === 'loading') return <p className="pr-hub__state">{t('prHub.checksLoading')}</p>;
  if (loaded.kind === 'failed') return <p className="pr-hub__state">{loaded.text}</p>;
  if (!loaded.items.length) return <p className="pr-hub__state">{t('prHub.noChecks')}</p>;
  return (
    <table className="pr-checks">
      <thead>
        <tr>
          <th scope="col">{t('prHub.checkName')}</th>
          <th scope="col">{t('prHub.checkState')}</th>
          <th scope="col">
            <span className="visually-hidden">{t('prHub.checkDetails')}</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {loaded.items.map((c, i) => (
          <tr key={`${c.name}-${i}`}>
            <td>
              <span className="pr-checks__name">{c.name}</span>
              {c.workflow ? <span className="pr-checks__workflow">{c.workflow}</span> : null}
            </td>
            <td className={`pr-checks__state pr-checks__state--${c.bucket || 'pending'}`}>{c.state || c.bucket}</td>
            <td>
              {webLink(c.link) ? (
                <button type="button" className="link-button" aria-label={`${t('prHub.checkDetails')}: ${c.name}`} onClick={() => open(c.link)}>
                  {t('prHub.checkDetails')}
                </button>
              ) : null}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Comments({ loaded, fallbackUrl, open }: { loaded?: Loaded<PrComment>; fallbackUrl: string; open: (url: string) => void }) {
  const { t } = useTexts();
  if (!loaded || loaded.kind === 'loading') return <p className="pr-hub__state">{t('prHub.commentsLoading')}</p>;
  if (loaded.kind === 'failed') return <p className="pr-hub__state">{loaded.text}</p>;
  if (!loaded.items.length) return <p className="pr-hub__state">{t('prHub.commentsNone')}</p>;
  return (
    <ul className="pr-comments">
      {loaded.items.map((c, i) => {
        const review = c.kind.toLowerCase() === 'review';
        const stateKey = reviewStateKey(c.state);
        const kind = review ? (stateKey ? t(`prHub.${stateKey}`) : c.state || t('prHub.review')) : t('prHub.comment');
        const link = webLink(c.url) ?? webLink(loaded.url) ?? webLink(fallbackUrl);
        return (
          <li key={c.id || i} className="pr-comment">
            <div className="pr-comment__head">
              <strong>{c.author || t('prHub.unknownAuthor')}</strong>
              <span className="pr-badge">{kind}</span>
              {link ? (
                <button type="button" className="link-button" onClick={() => open(link)}>
                  {t('prHub.openComment')}
                </button>
              ) : null}
            </div>
            <p className="pr-comment__body">{c.excerpt || c.body || t('prHub.noBody')}</p>
          </li>
        );
      })}
    </ul>
  );
}

// The settings tab the card sits in; the tab's other diagnostics are not in this build yet.
export default function PrHubTab() {
  const { t } = useTexts();
  return (
    <>
      <PrHubCard />
      <div className="settings-card settings-later" role="note">
        <h3 className="settings-card__title">{t('settings.unavailable.title')}</h3>
        <p className="settings-note settings-note--muted">{t('settings.unavailable.body')}</p>
      </div>
    </>
  );
}
