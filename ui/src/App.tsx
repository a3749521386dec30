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
  const { snapshot, busy, runAction, copyText } = app;
  return (
    <div className="app-shell">
      <AttentionBanner banner={app.banner} />
      <main className="app-frame">
        <aside className="app-sidebar">
          <HeaderCard snapshot={snapshot} />
          <ProfilesPanel
            profiles={snapshot?.profiles ?? []}
            selectedProfileId={snapshot?.selectedProfileId ?? null}
            runAction={runAction}
            copyText={copyText}
            openProfileEditor={app.openProfileEditor}
            openImportDialog={app.openImportDialog}
          />
        </aside>
        <div className="app-workspace">
          <ConnectionCard snapshot={snapshot} busy={busy} runAction={runAction} openProfileEditor={app.openProfileEditor} />
          <div className="flex min-w-0 flex-col gap-4 lg:flex-row lg:items-start">
            <OutputPanel snapshot={snapshot} logSource={app.logSource} setLogSource={app.setLogSource} copyText={copyText} />
            <div className="min-w-0 lg:w-[350px] lg:shrink-0">
              <SharesPanel
                snapshot={snapshot}
                busy={busy}
                pendingShareAction={app.pendingShareAction}
                shareErrorNotes={app.shareErrorNotes}
                runAction={runAction}
                runShareAction={app.runShareAction}
                openShareEditor={app.openShareEditor}
              />
            </div>
          </div>
        </div>
      </main>
      <ProfileEditor profileEditor={app.profileEditor} saveProfile={app.saveProfile} closeProfileEditor={app.closeProfileEditor} />
      <ImportDialog importDialog={app.importDialog} showError={app.banner.show} runAction={runAction} closeImportDialog={app.closeImportDialog} />
      <ShareEditor shareEditor={app.shareEditor} saveShare={app.saveShare} closeShareEditor={app.closeShareEditor} />
    </div>
  );
}
