import { AttentionBanner } from '@/panels/attention-banner';
import { ConnectionCard } from '@/panels/connection-card';
import { HeaderCard } from '@/panels/header-card';
import { ImportDialog } from '@/panels/import-dialog';
import { OutputPanel } from '@/panels/output-panel';
import { ProfileEditor } from '@/panels/profile-editor';
import { ProfilesPanel } from '@/panels/profiles-panel';
import { ShareEditor } from '@/panels/share-editor';
import { SharesPanel } from '@/panels/shares-panel';
import { useAppState } from '@/state/app-state';
import { useArrivingLinks } from '@/state/arriving-links';

export function App() {
  const app = useAppState();
  useArrivingLinks(app);
  return (
    <div className="app-shell">
      <AttentionBanner banner={app.banner} />
      <main className="app-frame">
        <aside className="app-sidebar">
          <HeaderCard snapshot={app.snapshot} />
          <ProfilesPanel app={app} />
        </aside>
        <div className="app-workspace">
          <ConnectionCard app={app} />
          <div className="flex min-w-0 flex-col gap-4 lg:flex-row lg:items-start">
            <OutputPanel app={app} />
            <div className="min-w-0 lg:w-[350px] lg:shrink-0">
              <SharesPanel app={app} />
            </div>
          </div>
        </div>
      </main>
      <ProfileEditor app={app} />
      <ImportDialog app={app} />
      <ShareEditor app={app} />
    </div>
  );
}
