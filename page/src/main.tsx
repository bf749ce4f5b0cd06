import { render } from "preact";
import "../styles/app.css";

render(<main class="boot-shell">Restoring Hourglade…</main>, document.getElementById("root")!);
