// A list of labelled values for the detail dialogs; pairs without a value are left out.
export function FieldList({ fields }: { fields: [string, string | undefined][] }) {
  return (
    <dl className="ext-fields">
      {fields
        .filter(([, v]) => v)
        .map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
    </dl>
  );
}
