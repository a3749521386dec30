import { CircleCheck, LaptopMinimalCheck, LoaderCircle, Network, Pencil, Plug, Power, Shield } from 'lucide-react';
import type * as React from 'react';
import { Button } from '@/components/ui/button';
import { commands } from '@/lib/commands';
import { connectButtonCommand, phaseView, statusRows, type PhaseKey } from '@/lib/connection';
import { connectionPhase, currentMode, selectedProfile, type ConnectionMode, type Snapshot } from '@/lib/types';
import { cn } from '@/lib/utils';
import type { AppState } from '@/state/app-state';

const MODES: { mode: ConnectionMode; label: string; icon: React.ReactNode }[] = [
  { mode: 'proxy', label: 'Proxy', icon: <Plug className="size-4" aria-hidden="true" /> },
  { mode: 'system', label: 'System proxy', icon: <LaptopMinimalCheck className="size-4" aria-hidden="true" /> },
  { mode: 'tunnel', label: 'Tunnel', icon: <Network className="size-4" aria-hidden="true" /> },
];

function modeSupported(snapshot: Snapshot | null, mode: ConnectionMode): boolean {
  if (mode === 'system') return snapshot?.platform?.systemModeSupported === true;
  if (mode === 'tunnel') return snapshot?.platform?.tunnelModeSupported === true;
  return true;
}

type ModeSwitcherProps = Pick<AppState, 'snapshot' | 'busy' | 'runAction'>;

function ModeSwitcher({ snapshot, busy, runAction }: ModeSwitcherProps) {
  const active = currentMode(snapshot);
  const press = (mode: ConnectionMode) => {
    if (!snapshot || busy || mode === active || !modeSupported(snapshot, mode)) return;
    void runAction(() => commands.setConnectionMode(mode));
  };
  return (
    <div role="group" aria-label="Connection mode" className="inline-flex max-w-full flex-wrap gap-1 rounded-full border border-white/10 bg-surface-inset p-1">
      {MODES.map(({ mode, label, icon }) => (
        <button
          key={mode}
          type="button"
          className="mode-toggle h-10 px-4 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
          data-active={mode === active}
          aria-pressed={mode === active}
          disabled={busy || !modeSupported(snapshot, mode)}
          onClick={() => press(mode)}
        >
          {icon}
          {label}
        </button>
      ))}
    </div>
  );
}

const CONNECT_LOOK: Record<PhaseKey, string> = {
  connected: 'bg-white text-black hover:bg-white/90',
  disconnected: 'bg-white text-black hover:bg-white/90',
  connecting: 'bg-surface-pending text-black hover:bg-surface-pending',
  disconnecting: 'bg-surface-pending text-black hover:bg-surface-pending',
  error: 'border border-rose-300/30 bg-rose-300/[0.14] text-rose-100 hover:bg-rose-300/20',
};

function ConnectIcon({ phase }: { phase: PhaseKey }) {
  if (phase === 'connected') return <CircleCheck aria-hidden="true" />;
  if (phase === 'connecting' || phase === 'disconnecting') return <LoaderCircle className="animate-spin" aria-hidden="true" />;
  if (phase === 'error') return <Shield aria-hidden="true" />;
  return <Power aria-hidden="true" />;
}

function ConnectButton({ snapshot, busy, runAction, hasProfile }: ModeSwitcherProps & { hasProfile: boolean }) {
  const phase = connectionPhase(snapshot);
  const view = phaseView(phase);
  const press = () => {
    const command = connectButtonCommand(snapshot !== null, phase);
    if (command === 'connect') void runAction(commands.connect);
    else if (command === 'disconnect') void runAction(commands.disconnect);
  };
  return (
    <button
      type="button"
      data-testid="connect-button"
      data-phase={view.key}
      disabled={busy || !hasProfile}
      onClick={press}
      className={cn(
        'inline-flex h-[52px] w-full items-center justify-center gap-2.5 rounded-[18px] text-base font-semibold outline-none transition-colors duration-200 active:translate-y-px disabled:pointer-events-none disabled:opacity-50 focus-visible:ring-[3px] focus-visible:ring-ring/50 [&_svg]:size-[18px]',
        CONNECT_LOOK[view.key],
      )}
    >
      <ConnectIcon phase={view.key} />
      {view.buttonLabel}
    </button>
  );
}

export type ConnectionCardProps = Pick<AppState, 'snapshot' | 'busy' | 'runAction' | 'openProfileEditor'>;

export function ConnectionCard({ snapshot, busy, runAction, openProfileEditor }: ConnectionCardProps) {
  const profile = selectedProfile(snapshot);
  const connection = snapshot?.connection;
  const rows = statusRows({
    os: snapshot?.platform?.os,
    phase: connectionPhase(snapshot),
    mode: currentMode(snapshot),
    systemProxyEnabled: connection?.systemProxyEnabled === true,
    tunnelActive: connection?.tunnelActive === true,
    tunnelInterfaceName: connection?.tunnelInterfaceName ?? null,
    message: connection?.message ?? '',
  });
  return (
    <section className="panel-shell gap-6 p-6" aria-label="Connection">
      <div className="flex flex-wrap items-end justify-between gap-4">
        <div className="min-w-0 max-w-xl">
          <p className="section-kicker">Connection</p>
          <h2 className="mt-1.5 text-title-connection font-semibold leading-tight tracking-title text-white">Connect this device</h2>
          <p className="mt-1.5 text-sm text-white/55">Choose a route, then connect in proxy, system proxy, or tunnel mode.</p>
        </div>
        <ModeSwitcher snapshot={snapshot} busy={busy} runAction={runAction} />
      </div>
      <div className="grid gap-3 lg:grid-cols-[minmax(0,1fr)_285px]">
        <div className="panel-inset flex min-w-0 flex-col gap-5 p-5">
          <div className="flex items-start justify-between gap-4">
            <div className="min-w-0">
              <p className="section-kicker">Selected profile</p>
              <h3 className="mt-2 truncate text-title-profile font-semibold leading-tight tracking-title text-white" data-testid="selected-profile-name">
                {profile ? profile.name : 'No profile selected'}
              </h3>
              <p className={cn('mt-1.5 break-all text-sm text-white/55', profile && 'font-mono text-xs')}>
                {profile ? profile.brokerBaseUrl : 'Add a profile to continue.'}
              </p>
            </div>
            {profile ? (
              <Button variant="item" size="pill" className="shrink-0" onClick={() => openProfileEditor('edit', profile)}>
                <Pencil aria-hidden="true" />
                Edit
              </Button>
            ) : null}
          </div>
          <ConnectButton snapshot={snapshot} busy={busy} runAction={runAction} hasProfile={profile !== null} />
        </div>
        <div className="panel-inset flex min-w-0 flex-col p-5">
          <p className="section-kicker">Status</p>
          <dl className="mt-2" data-testid="status-rows">
            {rows.map((row) => (
              <div key={row.label} className="key-value-row">
                <dt>{row.label}</dt>
                <dd className="whitespace-pre-wrap">{row.value}</dd>
              </div>
            ))}
          </dl>
        </div>
      </div>
    </section>
  );
}
