import { Import, Pencil, Plus, Share2, Trash2 } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { commands } from '@/lib/commands';
import { newProfileDraft } from '@/lib/drafts';
import { makeProfileLink } from '@/lib/profile-link';
import type { ClientProfile } from '@/lib/types';
import type { AppState } from '@/state/app-state';
import { EmptyState } from './empty-state';
import { PanelHeader } from './panel-header';

type ProfileActions = Pick<AppState, 'runAction' | 'copyText' | 'openProfileEditor'>;

function ProfileItem({ profile, selected, runAction, copyText, openProfileEditor }: ProfileActions & { profile: ClientProfile; selected: boolean }) {
  return (
    <li className="list-item p-0" data-selected={selected} data-testid="profile-item">
      <button
        type="button"
        className="block w-full rounded-[20px] p-4 text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
        aria-pressed={selected}
        onClick={() => void runAction(() => commands.setSelectedProfile(profile.id))}
      >
        <span className="flex items-start justify-between gap-3">
          <span className="min-w-0 truncate text-base font-semibold leading-6" data-testid="profile-name">{profile.name}</span>
          <Badge tone={selected ? 'inverted' : 'neutral'} className="mt-0.5">
            {profile.http2Ctl ? 'H2 ctl' : 'H1 ctl'}
          </Badge>
        </span>
        <span className={`mt-1 line-clamp-2 break-all font-mono text-xs leading-5 ${selected ? 'text-black/60' : 'text-white/50'}`}>
          {profile.brokerBaseUrl}
        </span>
      </button>
      {selected ? (
        <div className="flex flex-wrap gap-2 px-4 pb-4 lg:grid lg:grid-cols-3 lg:gap-1.5">
          <Button variant="item" size="pill" className="lg:gap-1.5 lg:px-2" onClick={() => openProfileEditor('edit', profile)}>
            <Pencil aria-hidden="true" />
            Edit
          </Button>
          <Button variant="item" size="pill" className="lg:gap-1.5 lg:px-2" onClick={() => void copyText(makeProfileLink(profile))}>
            <Share2 aria-hidden="true" />
            Copy
          </Button>
          <Button variant="item" size="pill" className="lg:gap-1.5 lg:px-2" onClick={() => void runAction(() => commands.deleteProfile(profile.id))}>
            <Trash2 aria-hidden="true" />
            Delete
          </Button>
        </div>
      ) : null}
    </li>
  );
}

export interface ProfilesPanelProps extends ProfileActions, Pick<AppState, 'openImportDialog'> {
  profiles: readonly ClientProfile[];
  selectedProfileId: string | null;
}

export function ProfilesPanel({ profiles, selectedProfileId, openImportDialog, ...actions }: ProfilesPanelProps) {
  return (
    <section className="panel-shell min-h-0 flex-1 gap-5 p-5" aria-label="Profiles">
      <PanelHeader kicker="Profiles" title="Saved routes" titleClassName="text-title-routes tracking-title">
        <Button variant="secondary" size="pill" onClick={() => actions.openProfileEditor('create', newProfileDraft())}>
          <Plus aria-hidden="true" />
          Add
        </Button>
        <Button variant="outline" size="pill" onClick={() => openImportDialog('')}>
          <Import aria-hidden="true" />
          Import
        </Button>
      </PanelHeader>
      {profiles.length === 0 ? (
        <EmptyState title="No profiles" description="Create one route before connecting." caption="Add a profile" />
      ) : (
        <ul className="flex min-h-[220px] flex-1 flex-col gap-2 overflow-y-auto rounded-[24px] border border-white/[0.08] bg-surface-inset p-2">
          {profiles.map((profile) => (
            <ProfileItem key={profile.id} profile={profile} selected={profile.id === selectedProfileId} {...actions} />
          ))}
        </ul>
      )}
    </section>
  );
}
