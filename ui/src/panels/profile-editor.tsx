import { useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Switch } from '@/components/ui/switch';
import { Textarea } from '@/components/ui/textarea';
import { numberFromField } from '@/lib/drafts';
import type { ClientProfile } from '@/lib/types';
import type { AppState, ProfileEditorState } from '@/state/app-state';

type SwitchField = 'http2Ctl' | 'http2Data' | 'verifyTls';

const SWITCHES: { field: SwitchField; label: string }[] = [
  { field: 'http2Ctl', label: 'HTTP/2 control' },
  { field: 'http2Data', label: 'HTTP/2 data' },
  { field: 'verifyTls', label: 'Verify TLS' },
];

interface ProfileFormProps {
  editor: ProfileEditorState;
  save: AppState['saveProfile'];
  close: () => void;
}

function ProfileForm({ editor, save, close }: ProfileFormProps) {
  const [draft, setDraft] = useState<ClientProfile>(() => structuredClone(editor.draft));
  const [socksText, setSocksText] = useState(String(editor.draft.socksPort));
  const [httpText, setHttpText] = useState(String(editor.draft.httpPort));
  const set = <K extends keyof ClientProfile>(key: K, value: ClientProfile[K]) => setDraft((d) => ({ ...d, [key]: value }));

  return (
    <form
      className="flex flex-col gap-5"
      onSubmit={(event) => {
        event.preventDefault();
        void save(draft);
      }}
    >
      <DialogHeader>
        <DialogTitle>{editor.mode === 'create' ? 'Add profile' : 'Edit profile'}</DialogTitle>
        <DialogDescription>Broker settings and local ports.</DialogDescription>
      </DialogHeader>
      <div className="flex flex-col gap-2">
        <Label htmlFor="profile-name">Name</Label>
        <Input id="profile-name" value={draft.name} onChange={(e) => set('name', e.target.value)} autoComplete="off" />
      </div>
      <div className="flex flex-col gap-2">
        <Label htmlFor="profile-url">Broker URL</Label>
        <Input
          id="profile-url"
          className="font-mono"
          placeholder="https://broker.example.com/route"
          value={draft.brokerBaseUrl}
          onChange={(e) => set('brokerBaseUrl', e.target.value)}
          autoComplete="off"
          spellCheck={false}
        />
      </div>
      <div className="flex flex-col gap-2">
        <Label htmlFor="profile-token">Client token</Label>
        <Textarea
          id="profile-token"
          className="min-h-[120px] break-all font-mono"
          value={draft.clientToken}
          onChange={(e) => set('clientToken', e.target.value)}
          spellCheck={false}
        />
      </div>
      <div className="flex flex-col gap-2">
        <Label htmlFor="profile-target-agent">Target agent label</Label>
        <Input
          id="profile-target-agent"
          placeholder="Leave empty for automatic failover"
          value={draft.targetAgentPeerLabel}
          onChange={(e) => set('targetAgentPeerLabel', e.target.value)}
          autoComplete="off"
        />
      </div>
      <div className="grid gap-5 md:grid-cols-2 md:gap-4">
        <div className="flex flex-col gap-2">
          <Label htmlFor="profile-socks-port">SOCKS port</Label>
          <Input
            id="profile-socks-port"
            className="font-mono"
            inputMode="numeric"
            value={socksText}
            onChange={(e) => {
              setSocksText(e.target.value);
              set('socksPort', numberFromField(e.target.value));
            }}
          />
        </div>
        <div className="flex flex-col gap-2">
          <Label htmlFor="profile-http-port">HTTP port</Label>
          <Input
            id="profile-http-port"
            className="font-mono"
            inputMode="numeric"
            value={httpText}
            onChange={(e) => {
              setHttpText(e.target.value);
              set('httpPort', numberFromField(e.target.value));
            }}
          />
        </div>
      </div>
      <div className="grid gap-3 md:grid-cols-3">
        {SWITCHES.map(({ field, label }) => (
          <label
            key={field}
            className="flex h-12 cursor-pointer items-center justify-between gap-3 rounded-[18px] border border-white/10 bg-surface-panel px-4 text-sm font-medium text-white/85 transition-colors duration-200 hover:border-white/20"
          >
            {label}
            <Switch checked={draft[field]} onCheckedChange={(checked) => set(field, checked)} aria-label={label} />
          </label>
        ))}
      </div>
      <DialogFooter>
        <Button type="button" variant="outline" size="pill" onClick={close}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" size="pill">
          Save profile
        </Button>
      </DialogFooter>
    </form>
  );
}

export type ProfileEditorProps = Pick<AppState, 'profileEditor' | 'saveProfile' | 'closeProfileEditor'>;

export function ProfileEditor({ profileEditor: editor, saveProfile, closeProfileEditor }: ProfileEditorProps) {
  const last = useRef(editor);
  if (editor) last.current = editor;
  const shown = editor ?? last.current;
  return (
    <Dialog open={editor !== null} onOpenChange={(open) => (open ? undefined : closeProfileEditor())}>
      {shown ? (
        <DialogContent className="sm:w-[620px] sm:max-w-[620px]">
          <ProfileForm key={shown.opening} editor={shown} save={saveProfile} close={closeProfileEditor} />
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
