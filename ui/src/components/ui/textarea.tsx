import * as React from 'react';
import { cn } from '@/lib/utils';
import { fieldClasses } from './input';

/** A multi-line field that grows with its content and cannot be resized by hand. */
export const Textarea = React.forwardRef<HTMLTextAreaElement, React.TextareaHTMLAttributes<HTMLTextAreaElement>>(
  ({ className, onChange, value, ...props }, forwarded) => {
    const inner = React.useRef<HTMLTextAreaElement | null>(null);
    const setRef = (node: HTMLTextAreaElement | null) => {
      inner.current = node;
      if (typeof forwarded === 'function') forwarded(node);
      else if (forwarded) forwarded.current = node;
    };
    React.useLayoutEffect(() => {
      const node = inner.current;
      if (!node) return;
      node.style.height = 'auto';
      node.style.height = `${node.scrollHeight + 2}px`;
    }, [value]);
    return (
      <textarea
        ref={setRef}
        value={value}
        onChange={onChange}
        className={cn(fieldClasses, 'block resize-none overflow-hidden py-3 leading-6 [field-sizing:content]', className)}
        {...props}
      />
    );
  },
);
Textarea.displayName = 'Textarea';
