import type { Project } from "../service";

/** "No project" (the empty value), then the catalog's projects in its order. */
export function ProjectOptions(props: { projects: Project[] | undefined }) {
  return (
    <>
      <option value="">No project</option>
      {(props.projects ?? []).map((project) => (
        <option key={project.id} value={project.id}>
          {project.name}
        </option>
      ))}
    </>
  );
}
