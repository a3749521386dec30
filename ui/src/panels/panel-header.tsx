import type * as React from 'react';

interface PanelHeaderProps {
  kicker: string;
  title: string;
  titleClassName?: string;
  children?: React.ReactNode;
}

export function PanelHeader({ kicker, title, titleClassName = 'text-lg', children }: PanelHeaderProps) {
  return (
    <div className="flex flex-wrap items-end justify-between gap-3">
      <div className="min-w-0">
        <p className="section-kicker">{kicker}</p>
        <h2 className={`mt-1.5 font-semibold leading-tight text-white ${titleClassName}`}>{title}</h2>
      </div>
      {children ? <div className="flex flex-wrap items-center gap-2">{children}</div> : null}
    </div>
  );
}
