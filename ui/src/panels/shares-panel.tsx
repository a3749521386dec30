import { LoaderCircle, Pencil, Plus, Trash2, Wifi, WifiOff } from 'lucide-react';
import { Badge, type BadgeProps } from '@/components/ui/badge';
import { Button, type ButtonProps } from '@/components/ui/button';
import { commands } from '@/lib/commands';
import { newShareDraft } from '@/lib/drafts';
import { describeShareCard, protocolLabel, shareButtonEnabled, type ShareCardState } from '@/lib/share-card';
import { connectionPhase, selectedProfile, type SharedProxy } from '@/lib/types';
import { cn } from '@/lib/utils';
import type { AppState } from '@/state/app-state';
import { EmptyState } from './empty-state';
import { PanelHeader } from './panel-header';

const BADGE_TONE: Record<ShareCardState, BadgeProps['tone']> = {
  starting: 'bright',
  stopping: 'bright',
  active: 'live',
  error: 'danger',
  stopped: 'dim',
};

function CredentialChip({ label, value }: { label: string; value: string }) {
  return (
    <div className="surface-chip min-w-0">
      <div className="text-xs font-medium uppercase tracking-label text-white/45">{label}</div>
      <div className="mt-1 select-all break-all font-mono text-xs leading-[18px] text-white/90">
        {value}
      </div>
    </div>
  );
}

type ShareCardProps = SharesPanelProps & { share: SharedProxy };

function ShareCard({ share, snapshot, busy, pendingShareAction, shareErrorNotes, runAction, runShareAction, openShareEditor }: ShareCardProps) {
  const status = snapshot?.shareStatuses?.find((s) => s.shareId === share.id);
  const note = Object.hasOwn(shareErrorNotes, share.id) ? shareErrorNotes[share.id] : undefined;
  const view = describeShareCard(share, status, pendingShareAction, note);
  const enabled = shareButtonEnabled(view, busy, pendingShareAction, share.id, connectionPhase(snapshot));
  const transitional = view.state === 'starting' || view.state === 'stopping';
  const look: ButtonProps['variant'] = view.running && !transitional ? 'outline' : 'secondary';
  return (
    <li className="list-item flex flex-col gap-3" data-testid="share-card" data-state={view.state}>
      <div className="min-w-0">
        <p className="truncate text-base font-semibold leading-6 text-white">{share.name}</p>
        <p className="truncate font-mono text-xs text-white/45">
          {share.listenHost}:{share.listenPort}
        </p>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Badge tone="neutral">{protocolLabel(share.protocol)}</Badge>
        <Badge tone={BADGE_TONE[view.state]} data-testid="share-state">
          {view.badge}
        </Badge>
        <Button
          variant={look}
          size="sm"
          className="ml-auto rounded-full"
          disabled={!enabled}
          aria-label={`${view.buttonLabel} ${share.name}`}
          onClick={() => void runShareAction(share.id, view.action)}
        >
          {transitional ? <LoaderCircle className="animate-spin" aria-hidden="true" /> : view.running ? <WifiOff aria-hidden="true" /> : <Wifi aria-hidden="true" />}
          {view.buttonLabel}
        </Button>
      </div>
      <p
        className={cn('min-h-5 whitespace-pre-wrap break-words text-sm leading-5', view.statusLineIsError ? 'text-rose-200' : 'text-white/50')}
        data-testid="share-status-line"
      >
        {view.statusLine}
      </p>
      <div className="grid gap-2 sm:grid-cols-2">
        <CredentialChip label="Username" value={share.username} />
        <CredentialChip label="Password" value={share.password} />
      </div>
      {view.addressesHeading ? (
        <div className="rounded-[16px] border border-white/[0.08] bg-black/30 px-3.5 py-2.5" data-testid="share-addresses">
          <p className="text-xs font-medium uppercase tracking-label text-white/45">{view.addressesHeading}</p>
          <ul className="mt-1 flex flex-col gap-0.5">
            {view.addressLines.map((line) => (
              <li key={line} className="select-all break-all font-mono text-xs text-white/85">
                {line}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <div className="flex gap-2">
        <Button variant="item" size="pill" aria-label={`Edit ${share.name}`} onClick={() => openShareEditor('edit', share)}>
          <Pencil aria-hidden="true" />
          Edit
        </Button>
        <Button variant="item" size="pill" aria-label={`Delete ${share.name}`} onClick={() => void runAction(() => commands.deleteShare(share.id))}>
          <Trash2 aria-hidden="true" />
          Delete
        </Button>
      </div>
    </li>
  );
}

export type SharesPanelProps = Pick<
  AppState,
  'snapshot' | 'busy' | 'pendingShareAction' | 'shareErrorNotes' | 'runAction' | 'runShareAction' | 'openShareEditor'
>;

export function SharesPanel(props: SharesPanelProps) {
  const { snapshot, openShareEditor } = props;
  const shares = snapshot?.shares ?? [];
  const connected = connectionPhase(snapshot) === 'connected';
  return (
    <section className="panel-shell min-w-0 gap-5 p-5" aria-label="Public proxies">
      <PanelHeader kicker="Shared proxies" title="Public proxies">
        <Button variant="secondary" size="pill" onClick={() => openShareEditor('create', newShareDraft(selectedProfile(snapshot)))}>
          <Plus aria-hidden="true" />
          Add
        </Button>
      </PanelHeader>
      {shares.length === 0 ? (
        connected ? (
          <EmptyState title="No public proxies" description="Expose the local SOCKS or HTTP proxy with auth." caption="Add a public proxy" />
        ) : (
          <EmptyState
            title="No public proxies"
            description="Public listeners are available after the helper is connected."
            caption="Connect first to enable listeners"
          />
        )
      ) : (
        <ul className="flex min-h-[240px] flex-col gap-2 overflow-y-auto rounded-[24px] border border-white/[0.08] bg-surface-inset p-2">
          {shares.map((share) => (
            <ShareCard key={share.id} share={share} {...props} />
          ))}
        </ul>
      )}
    </section>
  );
}
