import { Globe, Plug } from 'lucide-react';
import type * as React from 'react';
import { platformLine, portChipValue } from '@/lib/connection';
import { connectionPhase, type Snapshot } from '@/lib/types';
import { StatusPill } from './status-pill';

function PortChip({ icon, label, value }: { icon: React.ReactNode; label: string; value: string }) {
  return (
    <div className="surface-chip min-w-0" data-testid={`port-chip-${label.toLowerCase()}`}>
      <div className="flex items-center gap-2 text-xs font-medium uppercase tracking-pill text-white/45">
        {icon}
        {label}
      </div>
      <div className="mt-1.5 truncate font-mono text-xs tracking-snug text-white/90">{value}</div>
    </div>
  );
}

export function HeaderCard({ snapshot }: { snapshot: Snapshot | null }) {
  const connection = snapshot?.connection;
  return (
    <section className="panel-shell gap-5 p-4" aria-label="Vardel status">
      <div className="flex items-center gap-4">
        <img
          src="/logo.png"
          alt="Vardel"
          width={76}
          height={76}
          className="size-[76px] shrink-0 rounded-[22px] bg-black p-2 [image-rendering:pixelated]"
        />
        <div className="min-w-0">
          <div className="flex flex-wrap items-center gap-x-3 gap-y-2">
            <h1 className="text-title-product font-semibold leading-none tracking-product text-white">Vardel</h1>
            <StatusPill phase={connectionPhase(snapshot)} />
          </div>
          <p className="mt-2 text-sm text-white/55" data-testid="platform-line">
            {platformLine(snapshot?.platform?.os)}
          </p>
        </div>
      </div>
      <div className="grid gap-2 sm:grid-cols-2">
        <PortChip icon={<Plug className="size-3.5" aria-hidden="true" />} label="SOCKS" value={portChipValue(connection?.socksPort)} />
        <PortChip icon={<Globe className="size-3.5" aria-hidden="true" />} label="HTTP" value={portChipValue(connection?.httpPort)} />
      </div>
    </section>
  );
}
