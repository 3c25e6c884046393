import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import type { TriggerProps } from './Tooltip';

export interface MenuItem {
  id: string;
  label: ReactNode;
  icon?: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  checked?: boolean;
}

interface MenuButtonProps extends TriggerProps {
  buttonId: string;
  menuId: string;
  label: string;
  buttonContent: ReactNode;
  buttonClassName?: string;
  items: MenuItem[];
  disabled?: boolean;
  placement?: 'below' | 'above';
  align?: 'start' | 'end';
  header?: ReactNode;
  /** Render the button's label as visible text instead of aria-label only. */
  labelVisible?: boolean;
  menuClassName?: string;
}

/** A button that opens a menu; arrow keys move, Escape closes and returns focus to the button. */
export function MenuButton(props: MenuButtonProps) {
  const { buttonId, menuId, label, buttonContent, items, disabled, placement = 'below', align = 'end' } = props;
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const headingId = useId();

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  }, []);

  const itemsEls = () => [...(menuRef.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])') ?? [])];

  useEffect(() => {
    if (!open) return;
    itemsEls()[0]?.focus();
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!menuRef.current?.contains(target) && !buttonRef.current?.contains(target)) close(false);
    };
    document.addEventListener('mousedown', onPointer);
    return () => document.removeEventListener('mousedown', onPointer);
  }, [open, close]);

  const onMenuKey = (event: React.KeyboardEvent) => {
    const els = itemsEls();
    const index = els.indexOf(document.activeElement as HTMLElement);
    const move = (to: number) => {
      event.preventDefault();
      els[(to + els.length) % els.length]?.focus();
    };
    if (event.key === 'ArrowDown') move(index + 1);
    else if (event.key === 'ArrowUp') move(index - 1);
    else if (event.key === 'Home') move(0);
    else if (event.key === 'End') move(els.length - 1);
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === 'Tab') close(false);
  };

  return (
    <div className="tvx-menu-anchor">
      <button
        id={buttonId}
        ref={buttonRef}
        type="button"
        className={props.buttonClassName}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={props.labelVisible ? undefined : label}
        aria-describedby={props['aria-describedby']}
        onMouseEnter={props.onMouseEnter}
        onMouseLeave={props.onMouseLeave}
        onMouseDown={props.onMouseDown}
        onFocus={props.onFocus}
        onBlur={props.onBlur}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        {buttonContent}
      </button>
      {open && (
        <div
          id={menuId}
          ref={menuRef}
          role="menu"
          aria-labelledby={props.header ? headingId : buttonId}
          className={`tvx-menu tvx-menu--${placement} tvx-menu--${align} ${props.menuClassName ?? ''}`}
          onKeyDown={onMenuKey}
        >
          {props.header && (
            <div id={headingId} className="tvx-menu__header">
              {props.header}
            </div>
          )}
          {items.map((item) => (
            <button
              key={item.id}
              id={item.id}
              type="button"
              role={item.checked === undefined ? 'menuitem' : 'menuitemradio'}
              aria-checked={item.checked}
              tabIndex={-1}
              className="tvx-menu__item"
              disabled={item.disabled}
              onClick={() => {
                close(true);
                item.onSelect();
              }}
            >
              {item.icon}
              <span>{item.label}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
