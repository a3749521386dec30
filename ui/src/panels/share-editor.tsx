import type * as React from 'react';
import { Globe, Plug } from 'lucide-react';
import { useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { numberFromField } from '@/lib/drafts';
import type { SharedProxy, ShareProtocol } from '@/lib/types';
import type { AppState, ShareEditorState } from '@/state/app-state';

const PROTOCOLS: { protocol: ShareProtocol; label: string; icon: React.ReactNode }[] = [
  { protocol: 'socks', label: 'SOCKS', icon: <Plug className="size-4" aria-hidden="true" /> },
  { protocol: 'http', label: 'HTTP', icon: <Globe className="size-4" aria-hidden="true" /> },
];

type TextField = 'name' | 'listenHost' | 'username' | 'password';

interface ShareFormProps {
  editor: ShareEditorState;
  save: AppState['saveShare'];
  close: () => void;
}

function ShareForm({ editor, save, close }: ShareFormProps) {
  const [draft, setDraft] = useState<SharedProxy>(() => structuredClone(editor.draft));
  const [portText, setPortText] = useState(String(editor.draft.listenPort));
  const set = <K extends keyof SharedProxy>(key: K, value: SharedProxy[K]) => setDraft((d) => ({ ...d, [key]: value }));
  const text = (id: string, label: string, field: TextField) => (
    <div className="flex min-w-0 flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      <Input
        id={id}
        className={field === 'name' ? undefined : 'font-mono'}
        value={draft[field]}
        onChange={(e) => set(field, e.target.value)}
        autoComplete="off"
        spellCheck={false}
      />
    </div>
  );
  return (
    <form
      className="flex flex-col gap-5"
      onSubmit={(event) => {
        event.preventDefault();
        void save(draft);
      }}
    >
      <DialogHeader>
        <DialogTitle>{editor.mode === 'create' ? 'Add public proxy' : 'Edit public proxy'}</DialogTitle>
        <DialogDescription>Create an authenticated SOCKS or HTTP listener.</DialogDescription>
      </DialogHeader>
      <div role="group" aria-label="Protocol" className="inline-flex w-fit gap-1 rounded-full border border-white/10 bg-surface-inset p-1">
        {PROTOCOLS.map(({ protocol, label, icon }) => (
          <button
            key={protocol}
            type="button"
            className="mode-toggle h-10 px-4 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
            data-active={draft.protocol === protocol}
            aria-pressed={draft.protocol === protocol}
            onClick={() => set('protocol', protocol)}
          >
            {icon}
            {label}
          </button>
        ))}
      </div>
      {text('share-name', 'Name', 'name')}
      <div className="grid gap-5 md:grid-cols-[minmax(0,1fr)_160px] md:gap-4">
        {text('share-host', 'Listen host', 'listenHost')}
        <div className="flex flex-col gap-2">
          <Label htmlFor="share-port">Listen port</Label>
          <Input
            id="share-port"
            className="font-mono"
            inputMode="numeric"
            value={portText}
            onChange={(e) => {
              setPortText(e.target.value);
              set('listenPort', numberFromField(e.target.value));
            }}
          />
        </div>
      </div>
      {text('share-username', 'Username', 'username')}
      {text('share-password', 'Password', 'password')}
      <DialogFooter>
        <Button type="button" variant="outline" size="pill" onClick={close}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" size="pill">
          Save share
        </Button>
      </DialogFooter>
    </form>
  );
}

export type ShareEditorProps = Pick<AppState, 'shareEditor' | 'saveShare' | 'closeShareEditor'>;

export function ShareEditor({ shareEditor: editor, saveShare, closeShareEditor }: ShareEditorProps) {
  const last = useRef(editor);
  if (editor) last.current = editor;
  const shown = editor ?? last.current;
  return (
    <Dialog open={editor !== null} onOpenChange={(open) => (open ? undefined : closeShareEditor())}>
      {shown ? (
        <DialogContent className="sm:w-[560px] sm:max-w-[560px]">
          <ShareForm key={shown.opening} editor={shown} save={saveShare} close={closeShareEditor} />
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
